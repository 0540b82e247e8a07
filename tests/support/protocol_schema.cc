#include "tests/support/protocol_schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>
// GCC 12 at -O3 reports a -Wrestrict false positive (GCC bug 105329) inside valijson's
// json_pointer, where std::string::replace is inlined; the library's code is fine.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>
#pragma GCC diagnostic pop
#include <vector>

namespace pellora::testing {

namespace {

using nlohmann::json;

// The schema file with its root reference pointed at one definition, compiled. The parser's
// draft-7 rules read this file the same as 2020-12 would (expectCheckable makes sure): the
// only `$ref` with siblings is the root's, and those siblings (`$defs`, annotations) assert
// nothing.
class Definition {
 public:
  Definition(json document, const std::string& name) : document_(std::move(document)) {
    document_["$ref"] = "#/$defs/" + name;
    valijson::SchemaParser parser(valijson::SchemaParser::kDraft7);
    valijson::adapters::NlohmannJsonAdapter adapter(document_);
    parser.populateSchema(adapter, schema_);
  }

  // Every problem of `value`, or none.
  std::vector<std::string> problems(const json& value) const;

  // The same answer as problems(value).empty(), without the cost of describing each problem.
  bool allows(const json& value) const {
    valijson::Validator validator;
    return validator.validate(schema_, valijson::adapters::NlohmannJsonAdapter(value), nullptr);
  }

 private:
  json document_;
  valijson::Schema schema_;
};

// Member names in a JSON pointer: "~" and "/" escaped.
std::string pointerToken(const std::string& name) {
  std::string token;
  for (const char c : name) {
    if (c == '~') {
      token += "~0";
    } else if (c == '/') {
      token += "~1";
    } else {
      token += c;
    }
  }
  return token;
}

// The text between the last pair of single quotes of a valijson description: the member it names.
std::optional<std::string> quotedName(const std::string& description) {
  const size_t close = description.rfind('\'');
  if (close == std::string::npos || close == 0) return std::nullopt;
  const size_t open = description.rfind('\'', close - 1);
  if (open == std::string::npos) return std::nullopt;
  return description.substr(open + 1, close - open - 1);
}

std::string shortDump(const json& value) {
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

std::vector<std::string> Definition::problems(const json& value) const {
  valijson::Validator validator;  // strong types: "12" is not a number, 1.0 not an integer
  valijson::ValidationResults results;
  if (validator.validate(schema_, valijson::adapters::NlohmannJsonAdapter(value), &results)) {
    return {};
  }
  std::vector<std::string> found;
  valijson::ValidationResults::Error error;
  while (results.popError(error)) {
    const std::string& what = error.description;
    // Summaries of the failures reported below them add nothing but their place.
    if (what.starts_with("Failed to validate against schema associated with property") ||
        what.starts_with("Failed to validate item #") ||
        what.starts_with("Failed to validate against any child schemas") ||
        what.starts_with("Failed to validate against a conditional schema")) {
      continue;
    }
    std::string pointer;
    for (const std::string& step : error.context) {
      if (step.size() >= 2 && step.front() == '[' && step.back() == ']') {
        pointer += "/" + pointerToken(step.substr(1, step.size() - 2));
      }
    }
    std::string text = what;
    if (what.starts_with("Missing required property")) {
      pointer += "/" + pointerToken(quotedName(what).value_or("?"));
      text = "required member missing";
    } else if (what.starts_with("Object contains a property that could not be validated")) {
      pointer += "/" + pointerToken(quotedName(what).value_or("?"));
      text = "member not allowed here";
    } else {
      const json::json_pointer at(pointer);
      if (value.contains(at)) text += " (value " + shortDump(value.at(at)) + ")";
    }
    std::string problem = (pointer.empty() ? std::string("(root)") : pointer) + ": " + text;
    if (std::find(found.begin(), found.end(), problem) == found.end()) {
      found.push_back(std::move(problem));
    }
  }
  if (found.empty()) found.push_back("(root): not allowed by the schema");
  return found;
}

// A `oneOf` of definitions told apart by a constant member. A line is checked against the one
// member its discriminator names, so its problems say what is wrong with that message instead
// of why each of the other members does not apply.
class Union {
 public:
  // `union` is "message" (told apart by `type`, warnings further by `code`) or "command" (by
  // `cmd`).
  Union(const json& document, const std::string& name, std::string discriminator)
      : discriminator_(std::move(discriminator)) {
    for (const json& member : document.at(json::json_pointer("/$defs")).at(name).at("oneOf")) {
      addMember(document, member.at("$ref").get<std::string>(), {});
    }
  }

  std::optional<std::string> problem(const json& value) const {
    std::string unknown;
    const Definition* focus = memberFor(value, unknown);
    // The members are told apart by constants (checked while compiling), so the one the line
    // names is the only one that can allow it and the union itself need not be asked. That
    // also keeps checking cheap for sessions of simulated hours, which write 20 000 lines.
    if (focus != nullptr && focus->allows(value)) return std::nullopt;
    std::vector<std::string> found;
    if (focus != nullptr) {
      found = focus->problems(value);
    } else {
      found.push_back("/" + unknown + ": " +
                      (value.contains(unknown)
                           ? shortDump(value.at(unknown)) + " is not one the schema knows"
                           : std::string("required member missing")));
    }
    std::string joined;
    for (const std::string& one : found) joined += (joined.empty() ? "" : "; ") + one;
    return joined;
  }

 private:
  // A `$ref` to a definition that is either an object with a constant discriminator, or a
  // `oneOf` of such (the warnings), whose members are then told apart by `code`.
  void addMember(const json& document, const std::string& ref, std::optional<std::string> key) {
    const std::string name = ref.substr(ref.rfind('/') + 1);
    const json& definition = document.at(json::json_pointer(ref.substr(1)));
    if (definition.contains("oneOf")) {
      for (const json& member : definition.at("oneOf")) {
        addMember(document, member.at("$ref").get<std::string>(), name);
      }
      return;
    }
    const json& properties = definition.at("properties");
    const std::string value = properties.at(discriminator_).at("const").get<std::string>();
    auto& compiled = members_[value];
    if (compiled.only || (!key && !compiled.byCode.empty())) throw twoMembers(value);
    if (!key) {
      compiled.only = std::make_unique<Definition>(document, name);
      return;
    }
    // Told apart by `code`: a constant or an enumeration of the codes of this shape.
    const json& code = properties.at("code");
    const json codes = code.contains("const") ? json::array({code.at("const")}) : code.at("enum");
    const auto shape = std::make_shared<Definition>(document, name);
    for (const json& each : codes) {
      if (!compiled.byCode.emplace(each.get<std::string>(), shape).second) {
        throw twoMembers(value + " " + each.get<std::string>());
      }
    }
  }

  std::runtime_error twoMembers(const std::string& what) const {
    return std::runtime_error("two members of a union in " PELLORA_PROTOCOL_SCHEMA " share " +
                              discriminator_ + " " + what);
  }

  // The definition `value` claims to be, or null with `unknown` naming the member that does
  // not tell (the discriminator, or a warning's `code`).
  const Definition* memberFor(const json& value, std::string& unknown) const {
    unknown = discriminator_;
    const auto discriminator = value.find(discriminator_);
    if (discriminator == value.end() || !discriminator->is_string()) return nullptr;
    const auto member = members_.find(discriminator->get<std::string>());
    if (member == members_.end()) return nullptr;
    if (member->second.only) return member->second.only.get();
    unknown = "code";
    const auto code = value.find("code");
    if (code == value.end() || !code->is_string()) return nullptr;
    const auto shape = member->second.byCode.find(code->get<std::string>());
    return shape == member->second.byCode.end() ? nullptr : shape->second.get();
  }

  struct Member {
    std::unique_ptr<Definition> only;
    std::map<std::string, std::shared_ptr<Definition>> byCode;
  };
  std::string discriminator_;
  std::map<std::string, Member> members_;
};

struct Schema {
  Union messages;
  Union commands;
};

// Throws when a schema node at `where` uses a keyword the draft-7 parser would skip without a
// word (say `unevaluatedProperties` or `prefixItems`), or gives `$ref` an asserting sibling,
// which draft 7 ignores and 2020-12 applies: either would let lines pass that the file refuses.
void expectCheckable(const json& node, const std::string& where, bool isRoot) {
  static const std::vector<std::string> kSchemaMaps = {"properties", "patternProperties", "$defs"};
  static const std::vector<std::string> kSchemaLists = {"oneOf", "anyOf", "allOf"};
  static const std::vector<std::string> kSchemas = {
      "items", "additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"};
  static const std::vector<std::string> kValues = {"type",
                                                   "enum",
                                                   "const",
                                                   "required",
                                                   "minimum",
                                                   "maximum",
                                                   "minLength",
                                                   "maxLength",
                                                   "minItems",
                                                   "maxItems",
                                                   "exclusiveMinimum",
                                                   "pattern",
                                                   "format",
                                                   "multipleOf",
                                                   "uniqueItems",
                                                   "exclusiveMaximum",
                                                   "minProperties",
                                                   "maxProperties"};
  static const std::vector<std::string> kAnnotations = {
      "$schema",  "$id",     "$comment",        "title",           "description",
      "examples", "default", "contentEncoding", "contentMediaType"};
  const auto in = [](const std::vector<std::string>& list, const std::string& key) {
    return std::find(list.begin(), list.end(), key) != list.end();
  };
  if (node.is_boolean()) return;
  if (!node.is_object()) throw std::runtime_error(where + " is not a schema");
  for (const auto& [key, value] : node.items()) {
    const std::string at = where + "/" + pointerToken(key);
    if (in(kSchemaMaps, key)) {
      for (const auto& [name, member] : value.items()) {
        expectCheckable(member, at + "/" + pointerToken(name), false);
      }
    } else if (in(kSchemaLists, key)) {
      for (size_t i = 0; i < value.size(); ++i) {
        expectCheckable(value[i], at + "/" + std::to_string(i), false);
      }
    } else if (in(kSchemas, key)) {
      expectCheckable(value, at, false);
    } else if (key == "$ref") {
      for (const auto& [sibling, _] : node.items()) {
        if (sibling != "$ref" && !in(kAnnotations, sibling) && !(isRoot && sibling == "$defs")) {
          throw std::runtime_error(at + " has the sibling " + sibling);
        }
      }
    } else if (!in(kValues, key) && !in(kAnnotations, key) && !key.starts_with("x-")) {
      throw std::runtime_error(at + ": keyword not checked by the test validator");
    }
  }
}

json readSchemaFile() {
  std::ifstream in(PELLORA_PROTOCOL_SCHEMA);
  if (!in) throw std::runtime_error("cannot read " PELLORA_PROTOCOL_SCHEMA);
  json document = json::parse(in);
  expectCheckable(document, PELLORA_PROTOCOL_SCHEMA "#", true);
  return document;
}

const Schema& schema() {
  static const Schema compiled = [] {
    const json document = readSchemaFile();
    return Schema{Union(document, "message", "type"), Union(document, "command", "cmd")};
  }();
  return compiled;
}

std::optional<std::string> lineProblem(const Union& kind, std::string_view line) {
  const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::string("(root): not JSON");
  if (!value.is_object()) return std::string("(root): not an object");
  return kind.problem(value);
}

}  // namespace

std::optional<std::string> protocolLineProblem(std::string_view line) {
  return lineProblem(schema().messages, line);
}

std::optional<std::string> commandLineProblem(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::string("(root): empty line");
  line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
  return lineProblem(schema().commands, line);
}

void expectProtocolLine(std::string_view line) {
  std::optional<std::string> problem;
  try {
    problem = protocolLineProblem(line);
  } catch (const std::exception& error) {
    // Called from destructors too: an unreadable schema fails the test instead of ending it.
    ADD_FAILURE() << "docs/protocol.schema.json cannot be used: " << error.what();
    return;
  }
  if (!problem) return;
  const std::string shown =
      line.size() > 400 ? std::string(line.substr(0, 400)) + "..." : std::string(line);
  ADD_FAILURE() << "stdout line breaks docs/protocol.schema.json: " << *problem
                << "\n  line: " << shown;
}

}  // namespace pellora::testing
