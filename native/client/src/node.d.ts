// The few Node.js interfaces the client uses, declared here so that building it needs no type
// package from a registry. Only the internal modules use them: the declaration files the package
// ships never mention a Node.js type, so a host compiles against them with or without Node's own
// type definitions.

declare const process: {
  readonly env: Record<string, string | undefined>;
  readonly platform: string;
};
declare const __dirname: string;
declare function setTimeout(callback: () => void, ms: number): unknown;
declare function clearTimeout(handle: unknown): void;

declare module 'node:child_process' {
  interface Readable {
    setEncoding(encoding: 'utf8'): this;
    on(event: 'data', listener: (chunk: string) => void): this;
    on(event: 'error', listener: (error: Error) => void): this;
  }
  interface Writable {
    readonly writable: boolean;
    write(chunk: string): boolean;
    end(): void;
    on(event: 'error', listener: (error: Error) => void): this;
  }
  interface ChildProcess {
    readonly pid: number | undefined;
    readonly stdin: Writable | null;
    readonly stdout: Readable | null;
    readonly stderr: Readable | null;
    kill(signal?: string): boolean;
    on(event: 'error', listener: (error: Error) => void): this;
    on(event: 'close', listener: (code: number | null, signal: string | null) => void): this;
  }
  interface SpawnOptions {
    cwd?: string;
    env?: Record<string, string | undefined>;
    stdio?: ['pipe' | 'ignore', 'pipe', 'pipe'];
  }
  function spawn(command: string, args: readonly string[], options: SpawnOptions): ChildProcess;
}

declare module 'node:fs' {
  const constants: { readonly X_OK: number };
  function accessSync(path: string, mode: number): void;
  function statSync(path: string): { isFile(): boolean };
}

declare module 'node:path' {
  const delimiter: string;
  function join(...parts: string[]): string;
  function resolve(...parts: string[]): string;
  function dirname(path: string): string;
  function basename(path: string): string;
}
