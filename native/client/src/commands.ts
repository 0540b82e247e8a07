// One function per command. Options become the command line exactly as docs/commands.md lists
// it; the program itself checks ranges and answers a bad value with a bad_arguments error.
import type { CommandOf, MeetingApp, Message, MessageOf, MessageType } from './protocol';
import { Run } from './session';
import type { RunPlan } from './session';
import type { AbortSignalLike, Ended, ProcessOptions } from './types';

/** Options of the long-running commands and the picker: an abort ends them cleanly. */
export interface SessionOptions extends ProcessOptions {
  /** Aborting writes the stop command, as stop() does; the run then ends as the program says. */
  signal?: AbortSignalLike;
}

/**
 * A running long-running command: its messages as an async iterable, its end as a promise.
 * The functions that start one throw RecorderNotFoundError when there is no program to start.
 */
export class Session<M extends Message, E extends Ended<M> = Ended<M>> implements AsyncIterable<M> {
  /** @internal */
  protected readonly run: Run<M, E>;


  /** @internal */
  constructor(plan: RunPlan<M, E>) {
    this.run = new Run(plan);
    this.end = this.run.end;
  }

  /**
   * Resolves when the program exits 0 with what the command promises; rejects with a
   * RecorderError (an error line), a RecorderCrashError (a signal, a failure status without an
   * error line, or no start) or a RecorderProtocolError (a line that is not a protocol line).
   */
  readonly end: Promise<E>;

  /** The program's process id (undefined when it could not be started). */
  get pid(): number | undefined {
    return this.run.pid;
  }

  /** Writes `{"cmd":"stop"}` and closes stdin; the end follows once the program has stopped. */
  stop(): void {
    this.run.stop();
  }

  /** Sends a signal: SIGTERM and SIGINT stop cleanly, SIGKILL ends the run as a crash. */
  kill(signal: 'SIGTERM' | 'SIGINT' | 'SIGKILL' = 'SIGTERM'): void {
    this.run.kill(signal);
  }

  /**
   * How many `levels` and `screenFrame` messages the loop lost because it fell behind: past
   * 4096 unread messages or 1 MiB of unread line text the oldest of them are dropped. Every
   * other message waits until read. 0 for a loop that keeps up.
   */
  get dropped(): number {
    return this.run.dropped;
  }

  /**
   * The messages in the order printed, without the error line (that becomes the end's failure,
   * thrown here after the last message). One reader only, from the moment it starts: messages
   * printed before are not kept for it (start the loop at once), and none are kept once it is
   * left early. Leaving the loop stops reading, not the program. A loop that falls behind loses
   * the oldest high-rate state messages (see `dropped`), never another.
   */
  [Symbol.asyncIterator](): AsyncIterator<M> {
    return this.run.messages();
  }
}

// ---- record

export interface RecordOptions extends SessionOptions {
  /** The WAV file to write; its folder is created with its parents. */
  out: string;
  /** A `uid` from devices(), or "default" (the default). */
  mic?: string;
  /** Records every other program's sound on the right channel (default true). */
  systemAudio?: boolean;
  /** Processes (and their children) left out of system audio. */
  excludePids?: readonly number[];
  /** `levels` lines per second, 1 to 60 (default 10). */
  levelsHz?: number;
  /** The time limit in hours, above 0 and at most 6 (default 6). */
  maxHours?: number;
}

export type RecordMessage = MessageOf<
    'started' | 'power' | 'levels' | 'firstAudio' | 'audioFlow' | 'saving' | 'warning' | 'stopped'>;

export interface RecordEnded extends Ended<RecordMessage> {
  /** The last line of a normal stop: the file, its length and why it stopped. */
  readonly stopped: MessageOf<'stopped'>;
}

export type RecordSession = Session<RecordMessage, RecordEnded>;

function value(option: string, v: string | number | undefined): string[] {
  return v === undefined ? [] : [option, String(v)];
}

export function recordArgs(o: RecordOptions): string[] {
  return [
    'record', '--out', o.out, ...value('--mic', o.mic),
    ...(o.systemAudio === undefined ? [] : [o.systemAudio ? '--system-audio' : '--no-system-audio']),
    ...(o.excludePids ?? []).flatMap((pid) => ['--exclude-pid', String(pid)]),
    ...value('--levels-hz', o.levelsHz), ...value('--max-hours', o.maxHours),
  ];
}

function session<M extends Message, E extends Ended<M>>(
    args: string[], options: SessionOptions, finish: (messages: readonly M[]) => E | string) {
  return { args, options, stdin: true, abort: 'stop', signal: options.signal, finish } as const;
}

function plainEnd<M extends Message>(messages: readonly M[]): Ended<M> {
  return { status: 0, lastMessages: messages };
}

/** Records a meeting into a WAV file until stop(), an abort, a signal or the time limit. */
export function record(options: RecordOptions): RecordSession {
  return new Session(session<RecordMessage, RecordEnded>(recordArgs(options), options, (messages) => {
    const stopped = messages[messages.length - 1];
    if (stopped?.type !== 'stopped') return 'record exited 0 without a stopped line';
    return { status: 0, lastMessages: messages, stopped };
  }));
}

// ---- watch-mic

export interface WatchMicOptions extends SessionOptions {
  /** Milliseconds between looks, 250 to 10000 (default 2000). */
  intervalMs?: number;
}
export type WatchMicMessage = MessageOf<'micInUse'>;
export type WatchMicSession = Session<WatchMicMessage>;

/** Reports which other programs start and stop using a microphone. */
export function watchMic(options: WatchMicOptions = {}): WatchMicSession {
  return new Session(session(['watch-mic', ...value('--interval-ms', options.intervalMs)], options,
                             plainEnd<WatchMicMessage>));
}

// ---- watch-meeting

export interface WatchMeetingOptions extends SessionOptions {
  app: MeetingApp;
  /** Milliseconds between looks, 250 to 10000 (default 3000). */
  intervalMs?: number;
}
export type WatchMeetingMessage = MessageOf<'participants' | 'warning'>;
export type WatchMeetingSession = Session<WatchMeetingMessage>;

/** Reports the participants of one meeting program. */
export function watchMeeting(options: WatchMeetingOptions): WatchMeetingSession {
  return new Session(session(
      ['watch-meeting', '--app', options.app, ...value('--interval-ms', options.intervalMs)],
      options, plainEnd<WatchMeetingMessage>));
}

// ---- watch-screen

export interface WatchScreenOptions extends SessionOptions {
  /** The program's process ids (at least one). */
  pids: readonly number[];
  /** The screens folder, where screenshots are numbered 0001.jpg, 0002.jpg, ... */
  outDir: string;
  /** The application id whose processes are followed too. */
  app?: string;
  /** ICU regular expressions a watched window's title must match. */
  titlePatterns?: readonly string[];
  /** ICU regular expressions no watched window's title may match. */
  excludeTitlePatterns?: readonly string[];
  /** Refresh period and minimum frame interval in milliseconds, 250 to 10000 (default 2000). */
  intervalMs?: number;
  /**
   * Linux, Wayland sessions: a restore token from `screenGrant` (pickAndCapture with keepGrant,
   * or an earlier watch); the granted window is watched beside the program's X11 windows. Each
   * start spends the token and a `screenGrant` message carries the next one: keep the newest.
   */
  grant?: string;
}
export type WatchScreenMessage = MessageOf<
    'screenTarget' | 'screenWatch' | 'screenFrame' | 'screenshot' | 'warning' | 'screenGrant'>;
/** A screenshot request: the window (an id from screenTarget), the trigger and an optional crop. */
export type CaptureRequest = Omit<CommandOf<'capture'>, 'cmd'>;

export class WatchScreenSession extends Session<WatchScreenMessage> {
  /**
   * Asks for a screenshot; the answer is a `screenshot` message or a `screen_capture_failed`
   * warning. False when stdin is already closed (after stop()).
   */
  capture(request: CaptureRequest): boolean {
    const { window, trigger, crop } = request;
    return this.run.write({ cmd: 'capture', window, trigger, crop });
  }
}

export function watchScreenArgs(o: WatchScreenOptions): string[] {
  return [
    'watch-screen', ...o.pids.flatMap((pid) => ['--pid', String(pid)]), '--out-dir', o.outDir,
    ...value('--app', o.app),
    ...(o.titlePatterns ?? []).flatMap((p) => ['--title-pattern', p]),
    ...(o.excludeTitlePatterns ?? []).flatMap((p) => ['--exclude-title-pattern', p]),
    ...value('--interval-ms', o.intervalMs),
    ...value('--grant', o.grant),
  ];
}

/** Keeps a program's windows under capture: thumbnails of every frame, screenshots on request. */
export function watchScreen(options: WatchScreenOptions): WatchScreenSession {
  return new WatchScreenSession(session(watchScreenArgs(options), options,
                                        plainEnd<WatchScreenMessage>));
}

// ---- one-shot commands

// Rejects (never throws) when the program cannot be found, like every other failure of a run.
// `screenGrant` lines before the promised one go to onGrant (pick-and-capture --keep-grant).
async function oneShot<T extends MessageType>(
    args: string[], types: readonly T[],
    options: ProcessOptions & { signal?: AbortSignalLike } = {},
    onGrant?: (grant: MessageOf<'screenGrant'>) => void): Promise<MessageOf<T>> {
  const run = new Run<MessageOf<T>, Ended<MessageOf<T>>>({
    args, options, stdin: false, abort: 'SIGTERM', signal: options.signal,
    finish: (all) => {
      let messages = all;
      if (onGrant) {
        const last = all.length - 1;
        const leading = all.slice(0, Math.max(last, 0));
        if (leading.every((m) => (m.type as string) === 'screenGrant')) {
          for (const grant of leading) onGrant(grant as unknown as MessageOf<'screenGrant'>);
          messages = all.slice(leading.length);
        }
      }
      const [only] = messages;
      if (messages.length !== 1 || !(types as readonly string[]).includes(only!.type)) {
        return `${args[0]} printed ${messages.map((m) => m.type).join(', ') || 'nothing'}, ` +
               `not one ${types.join(' or ')} line`;
      }
      return { status: 0, lastMessages: messages };
    },
  });
  return (await run.end).lastMessages[0]!;
}

/** The program's version, protocol version and platform. */
export const version = (o?: ProcessOptions) => oneShot(['version'], ['version'], o);
/** Every audio input and the default one. */
export const devices = (o?: ProcessOptions) => oneShot(['devices'], ['devices'], o);
/** The microphone and system-audio permissions. */
export const permissions = (o?: ProcessOptions) => oneShot(['permissions'], ['permissions'], o);
/** Asks for microphone access, then answers like permissions(). */
export const requestMic = (o?: ProcessOptions) => oneShot(['request-mic'], ['permissions'], o);
/** Low-power mode, thermal state and battery. */
export const power = (o?: ProcessOptions) => oneShot(['power'], ['power'], o);
/** One entry per monitor. */
export const displays = (o?: ProcessOptions) => oneShot(['displays'], ['displays'], o);
/** Whether the accessibility bus is reachable (`prompt` shows nothing on Linux). */
export const axTrust = (o: ProcessOptions & { prompt?: boolean } = {}) =>
    oneShot(['ax-trust', ...(o.prompt ? ['--prompt'] : [])], ['axTrust'], o);
/** Whether windows can be captured (`request` answers the same on X11). */
export const screenAccess = (o: ProcessOptions & { request?: boolean } = {}) =>
    oneShot(['screen-access', ...(o.request ? ['--request'] : [])], ['screenAccess'], o);
/** Whether the disk holding `path` is encrypted. */
export const diskProtection = (path: string, o?: ProcessOptions) =>
    oneShot(['disk-protection', '--path', path], ['diskProtection'], o);
/** Plays a test tone and reports whether system audio hears it (about 2.3 s). */
export const selfTest = (o?: ProcessOptions) =>
    oneShot(['self-test', 'system-audio'], ['selfTest'], o);
/** Decodes an audio file into a 16-bit PCM WAV; a file it cannot read rejects with file_io_failed. */
export const convert = (input: string, output: string, o?: ProcessOptions) =>
    oneShot(['convert', input, output], ['converted'], o);

export interface PickAndCaptureOptions extends ProcessOptions {
  /** The JPEG to write; its folder is created. */
  out: string;
  /** The host's own window (accepted, not used on X11). */
  ownerWindow?: string | number;
  /** Aborting cancels the picker (`screenPickCancelled`). */
  signal?: AbortSignalLike;
  /**
   * Linux, Wayland sessions: asks the desktop to remember the choice; its restore token arrives
   * as a `screenGrant` message, handed to onGrant before the promise settles (pass the token to
   * watchScreen's `grant`).
   */
  keepGrant?: boolean;
  onGrant?: (grant: MessageOf<'screenGrant'>) => void;
}

/** Lets the person pick a window and writes one screenshot of it, or reports the cancel. */
export const pickAndCapture = (o: PickAndCaptureOptions) =>
    oneShot(['pick-and-capture', '--out', o.out, ...value('--owner-window', o.ownerWindow),
             ...(o.keepGrant ? ['--keep-grant'] : [])],
            ['screenshot', 'screenPickCancelled'], o,
            o.keepGrant ? (o.onGrant ?? (() => {})) : undefined);
