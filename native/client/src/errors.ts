// What ends a run other than success. Each failure has a class of its own, so that a host can
// tell the program's reported failures from a crash and from a broken line without reading
// message texts.
import type { ErrorMessage, Message } from './protocol';

/** The program reported a failure: its `error` line, and the exit status that came with it. */
export class RecorderError extends Error {
  override readonly name = 'RecorderError';
  constructor(
    /** The `error` line's `code`. */
    readonly code: ErrorMessage['code'],
    /** The `error` line's `message`, one sentence for people. */
    message: string,
    /** The exit status (2–8 for a failure class). */
    readonly status: number | null,
    /** The messages before the `error` line, oldest first (at most the last 32). */
    readonly lastMessages: readonly Message[],
    /** The end of what the program wrote on stderr. */
    readonly stderr: string) {
    super(message);
  }
}

/**
 * The program ended without reporting why: killed by a signal, exited with a failure status but
 * no `error` line, or could not be started at all.
 */
export class RecorderCrashError extends Error {
  override readonly name = 'RecorderCrashError';
  constructor(
    message: string,
    /** The exit status, or null when a signal ended the program or it never ran. */
    readonly status: number | null,
    /** The signal that ended the program ("SIGKILL", "SIGSEGV", ...), or null. */
    readonly signal: string | null,
    /** The messages read before the end, oldest first (at most the last 32). */
    readonly lastMessages: readonly Message[],
    /** The end of what the program wrote on stderr. */
    readonly stderr: string,
    options?: { cause?: unknown }) {
    super(message, options);
  }
}

/**
 * The program broke the protocol: a stdout line that is not a JSON object with a string `type`,
 * or a run that did not print what its command promises. Reading stops at the broken line and
 * the program is asked to stop.
 */
export class RecorderProtocolError extends Error {
  override readonly name = 'RecorderProtocolError';
  constructor(
    message: string,
    /** The offending line as read, or null when the fault is a missing line. */
    readonly line: string | null,
    /** The exit status, once known. */
    readonly status: number | null,
    /** The messages read before the fault, oldest first (at most the last 32). */
    readonly lastMessages: readonly Message[],
    /** The end of what the program wrote on stderr. */
    readonly stderr: string) {
    super(message);
  }
}

/** No `pellora-recorder` was found: not where the caller said, not beside the package, not on PATH. */
export class RecorderNotFoundError extends Error {
  override readonly name = 'RecorderNotFoundError';
  constructor(message: string, readonly searched: readonly string[]) {
    super(message);
  }
}
