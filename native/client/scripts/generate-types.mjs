#!/usr/bin/env node
// Writes the TypeScript types of the protocol from its JSON Schema, so that the client's types
// are the schema's and cannot drift from it:
//
//   node generate-types.mjs <protocol.schema.json> <out.ts>
//
// Every `$defs` entry becomes an exported type. The members of the `message` union are named
// <Name>Message, those of the `command` union <Name>Command, every other entry <Name>. The
// keywords that only narrow values (ranges, patterns, conditions) do not change a type and are
// left to the schema; a keyword that would change a type and is not understood stops the build.
import fs from 'node:fs';
import path from 'node:path';

const [schemaPath, outPath] = process.argv.slice(2);
if (!schemaPath || !outPath) {
  console.error('usage: generate-types.mjs <protocol.schema.json> <out.ts>');
  process.exit(2);
}

const schema = JSON.parse(fs.readFileSync(schemaPath, 'utf8'));
const defs = schema.$defs ?? {};
for (const union of ['message', 'command']) {
  if (!defs[union]) fail(`$defs/${union} is missing`);
}

// Keywords that constrain values without changing their TypeScript shape (and every x-
// annotation).
const narrowing = new Set([
  '$schema', '$id', '$comment', 'title', 'description', 'examples', 'default', 'deprecated',
  'readOnly', 'writeOnly', 'minimum', 'maximum', 'exclusiveMinimum', 'exclusiveMaximum',
  'multipleOf', 'minLength', 'maxLength', 'pattern', 'format', 'contentEncoding',
  'contentMediaType', 'minItems', 'maxItems', 'uniqueItems', 'minProperties', 'maxProperties',
  'additionalProperties', 'unevaluatedProperties', 'propertyNames', 'dependentRequired',
  'if', 'then', 'else', 'not', 'required', '$defs', '$anchor', 'dependentSchemas', 'contains',
  'minContains', 'maxContains', 'patternProperties', 'unevaluatedItems', 'contentSchema',
]);
const shaping = new Set([
  '$ref', 'const', 'enum', 'type', 'oneOf', 'anyOf', 'allOf', 'properties', 'items',
]);

function fail(message) {
  console.error(`generate-types: ${schemaPath}: ${message}`);
  process.exit(1);
}

function pascal(name) {
  return name.replace(/(^|[-_ ]+)([a-zA-Z0-9])/g, (_, __, c) => c.toUpperCase());
}

function memberNames(union) {
  const members = defs[union].oneOf ?? defs[union].anyOf;
  if (!Array.isArray(members)) fail(`$defs/${union} is not a oneOf of references`);
  return members.map((m) => {
    const ref = m.$ref?.match(/^#\/\$defs\/(.+)$/);
    if (!ref) fail(`$defs/${union} has a member that is not a $ref to $defs`);
    return ref[1];
  });
}

const typeNames = new Map();
for (const [union, suffix] of [['message', 'Message'], ['command', 'Command']]) {
  for (const name of memberNames(union)) {
    typeNames.set(name, pascal(name).endsWith(suffix) ? pascal(name) : pascal(name) + suffix);
  }
}
for (const name of Object.keys(defs)) {
  if (!typeNames.has(name)) typeNames.set(name, pascal(name));
}
const taken = new Map();
for (const [def, type] of typeNames) {
  if (taken.has(type)) fail(`$defs/${def} and $defs/${taken.get(type)} both become ${type}`);
  taken.set(type, def);
}

function refName(ref, where) {
  const match = ref.match(/^#\/\$defs\/([^/]+)$/);
  if (!match || !defs[match[1]]) fail(`${where}: unresolved $ref ${ref}`);
  return typeNames.get(match[1]);
}

const identifier = /^[A-Za-z_$][A-Za-z0-9_$]*$/;

function comment(node, indent) {
  const text = node.description;
  if (typeof text !== 'string' || !text) return '';
  const lines = text.replace(/\*\//g, '*\\/').split('\n');
  return `${indent}/** ${lines.join(`\n${indent} * `)} */\n`;
}

function parenthesised(type) {
  return /[|&]/.test(type) ? `(${type})` : type;
}

// The TypeScript type of one schema node; `where` names it in errors.
function typeOf(node, where, indent = '') {
  if (node === true) return 'unknown';
  if (node === false) return 'never';
  if (typeof node !== 'object' || node === null) fail(`${where}: not a schema`);
  for (const key of Object.keys(node)) {
    if (!narrowing.has(key) && !shaping.has(key) && !key.startsWith('x-')) fail(`${where}: keyword "${key}" is not understood`);
  }
  const parts = [];
  if (node.$ref) parts.push(refName(node.$ref, where));
  if ('const' in node) parts.push(JSON.stringify(node.const));
  if (node.enum) parts.push(node.enum.map((v) => JSON.stringify(v)).join(' | '));
  if (!node.$ref && !('const' in node) && !node.enum) {
    const own = ownType(node, where, indent);
    if (own) parts.push(own);
  }
  for (const key of ['oneOf', 'anyOf']) {
    if (node[key]) {
      parts.push(node[key].map((m, i) => parenthesised(typeOf(m, `${where}/${key}/${i}`, indent)))
                   .join(' | '));
    }
  }
  if (node.allOf) {
    parts.push(...node.allOf.map((m, i) => typeOf(m, `${where}/allOf/${i}`, indent)));
  }
  if (parts.length === 0) return 'unknown';
  return parts.length === 1 ? parts[0] : parts.map(parenthesised).join(' & ');
}

function ownType(node, where, indent) {
  const types = node.type === undefined ? (node.properties ? ['object'] : node.items ? ['array'] : [])
                : [].concat(node.type);
  if (types.length === 0) return '';
  return types.map((t) => {
    switch (t) {
      case 'string': return 'string';
      case 'integer':
      case 'number': return 'number';
      case 'boolean': return 'boolean';
      case 'null': return 'null';
      case 'array':
        return node.items ? `${parenthesised(typeOf(node.items, `${where}/items`, indent))}[]`
                          : 'unknown[]';
      case 'object': return objectType(node, where, indent);
      default: fail(`${where}: type "${t}" is not understood`);
    }
  }).join(' | ');
}

function objectType(node, where, indent) {
  const properties = node.properties ?? {};
  const required = new Set(node.required ?? []);
  const inner = `${indent}  `;
  const members = Object.entries(properties).map(([name, member]) => {
    const key = identifier.test(name) ? name : JSON.stringify(name);
    const optional = required.has(name) ? '' : '?';
    return `${comment(member, inner)}${inner}readonly ${key}${optional}: ` +
           `${typeOf(member, `${where}/properties/${name}`, inner)};\n`;
  });
  if (members.length === 0) return node.additionalProperties === false ? 'Record<string, never>'
                                                                       : 'Record<string, unknown>';
  return `{\n${members.join('')}${indent}}`;
}

let out = `// Generated from ${path.basename(schemaPath)} by generate-types.mjs; do not edit.\n\n`;
for (const [name, node] of Object.entries(defs)) {
  out += comment(node, '');
  out += `export type ${typeNames.get(name)} = ${typeOf(node, `$defs/${name}`)};\n\n`;
}
// Helpers over the two unions; a definition of the same name in the schema comes first.
const helpers = [
  ['MessageType', '/** The `type` of every stdout message. */', "Message['type']"],
  ['MessageOf<T extends MessageType>', '/** The message (or messages) of one `type`. */',
   'Extract<Message, { readonly type: T }>'],
  ['CommandName', '/** The `cmd` of every stdin command. */', "Command['cmd']"],
  ['CommandOf<C extends CommandName>', '/** The command (or commands) of one `cmd`. */',
   'Extract<Command, { readonly cmd: C }>'],
];
for (const [name, doc, type] of helpers) {
  if (taken.has(name.replace(/<.*/, ''))) continue;
  out += `${doc}\nexport type ${name} = ${type};\n\n`;
}
fs.mkdirSync(path.dirname(outPath), { recursive: true });
fs.writeFileSync(outPath, out);
