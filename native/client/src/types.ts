// The public shapes shared by every command, kept free of Node.js types so that a host compiles
// against the declaration files with or without Node's own type definitions.
import type { RecorderCrashError, RecorderError, RecorderProtocolError } from './errors';
import type { Message } from './protocol';

/** The part of an `AbortSignal` the client uses (a DOM or Node.js `AbortSignal` fits). */
export interface AbortSignalLike {
  readonly aborted: boolean;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/** How to start the program; every command takes these. */
export interface ProcessOptions {
  /** The program to run; by default the one beside this package in an installed tree, else PATH's. */
  program?: string;
  /** The working directory (relative paths in options are taken from it). */
  cwd?: string;
  /** The environment; by default this process's. */
  env?: Record<string, string | undefined>;
}

/** The success of a run: exit status 0 and the messages read last. */
export interface Ended<M extends Message> {
  readonly status: 0;
  /** The last messages, oldest first (at most 32). */
  readonly lastMessages: readonly M[];
}

/** Any way a run can fail. */
export type RunFailure = RecorderError | RecorderCrashError | RecorderProtocolError;

