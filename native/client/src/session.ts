// One run of the program: splits stdout into protocol lines, hands them out as an async iterable,
// writes stdin commands, and turns the way the process ended into a success or one typed failure.
import { spawn } from 'node:child_process';
import type { ChildProcess } from 'node:child_process';

import { RecorderCrashError, RecorderError, RecorderProtocolError } from './errors';
import { locateRecorder } from './locate';
import type { ErrorMessage, Message } from './protocol';
import type { AbortSignalLike, Ended, ProcessOptions, RunFailure } from './types';
import { Unread } from './unread';

const tailLength = 32;
const stderrTail = 8192;

export interface RunPlan<M extends Message, E extends Ended<M>> {
  args: readonly string[];
  options: ProcessOptions;
  /** Whether the command reads stdin commands. */
  stdin: boolean;
  /** How an abort asks the program to end: the stop command, or SIGTERM for a picker. */
  abort: 'stop' | 'SIGTERM';
  signal: AbortSignalLike | undefined;
  /**
   * Makes the success of a clean exit from the last messages (the tail every end carries), or
   * names what the run failed to print. The run keeps nothing else for it.
   */
  finish(messages: readonly M[]): E | string;
}

export class Run<M extends Message, E extends Ended<M>> {
  private readonly child: ChildProcess;
  readonly end: Promise<E>;
  private readonly tail: Message[] = [];
  // Only a loop reads messages: none wait before it starts, and none after it was left.
  private unread: Unread<M> | undefined;
  private waiter: (() => void) | undefined;
  private stdoutRest = '';
  private stderr = '';
  private errorLine: ErrorMessage | undefined;
  private protocolFault: { message: string; line: string | null } | undefined;
  private settled: { failure?: RunFailure } | undefined;
  private stdinOpen: boolean;
  private resolveEnd!: (ended: E) => void;
  private rejectEnd!: (failure: RunFailure) => void;

  constructor(private readonly plan: RunPlan<M, E>) {
    this.end = new Promise<E>((resolve, reject) => {
      this.resolveEnd = resolve;
      this.rejectEnd = reject;
    });
    // A host that only iterates sees the failure there; this keeps the end's rejection from
    // counting as unhandled. Awaiting `end` still gives it.
    this.end.catch(() => {});
    const program = locateRecorder(plan.options.program);
    this.child = spawn(program, plan.args, {
      cwd: plan.options.cwd,
      env: plan.options.env,
      stdio: [plan.stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'],
    });
    this.stdinOpen = plan.stdin;
    // Writes after the program has closed stdin fail with EPIPE; its exit says what happened.
    this.child.stdin?.on('error', () => { this.stdinOpen = false; });
    this.child.stdout!.setEncoding('utf8').on('data', (chunk) => this.readStdout(chunk));
    this.child.stderr!.setEncoding('utf8').on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-stderrTail);
    });
    this.child.on('error', (error) => {
      this.settle(new RecorderCrashError(`${program} could not be run: ${error.message}`, null,
                                         null, [...this.tail], this.stderr, { cause: error }));
    });
    this.child.on('close', (status, signal) => this.closed(status, signal));
    const abortSignal = plan.signal;
    if (abortSignal) {
      const onAbort = () => (plan.abort === 'stop' ? this.stop() : this.child.kill('SIGTERM'));
      if (abortSignal.aborted) {
        onAbort();
      } else {
        abortSignal.addEventListener('abort', onAbort, { once: true });
        this.end.then(() => abortSignal.removeEventListener('abort', onAbort),
                      () => abortSignal.removeEventListener('abort', onAbort));
      }
    }
  }

  get pid(): number | undefined {
    return this.child.pid;
  }

  kill(signal: string): void {
    this.child.kill(signal);
  }

  /** Writes one command line on stdin; false when stdin is already closed. */
  write(command: object): boolean {
    if (!this.stdinOpen || !this.child.stdin) return false;
    this.child.stdin.write(`${JSON.stringify(command)}\n`);
    return true;
  }

  /** Writes the stop command and closes stdin; nothing more can be written afterwards. */
  stop(): void {
    if (!this.write({ cmd: 'stop' })) return;
    this.stdinOpen = false;
    this.child.stdin!.end();
  }

  /** Messages the loop fell too far behind to read (see Unread). */
  get dropped(): number {
    return this.unread?.dropped ?? 0;
  }

  messages(): AsyncIterator<M> {
    if (this.unread) throw new TypeError('the messages of a run can be read only once');
    const unread = new Unread<M>();
    this.unread = unread;
    let done = false;
    return {
      next: async (): Promise<IteratorResult<M>> => {
        for (;;) {
          if (done) return { done: true, value: undefined };
          const message = unread.shift();
          if (message !== undefined) return { done: false, value: message };
          if (this.settled) {
            done = true;
            if (this.settled.failure) throw this.settled.failure;
            return { done: true, value: undefined };
          }
          await new Promise<void>((wake) => { this.waiter = wake; });
        }
      },
      // Leaving a loop early stops reading, not the program: stop() does that.
      return: async (): Promise<IteratorResult<M>> => {
        done = true;
        unread.close();
        return { done: true, value: undefined };
      },
    };
  }

  private wake(): void {
    const waiter = this.waiter;
    this.waiter = undefined;
    waiter?.();
  }

  private readStdout(chunk: string): void {
    const lines = (this.stdoutRest + chunk).split('\n');
    this.stdoutRest = lines.pop()!;
    for (const line of lines) this.readLine(line);
  }

  private readLine(line: string): void {
    if (this.protocolFault) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      parsed = undefined;
    }
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed) ||
        typeof (parsed as { type?: unknown }).type !== 'string') {
      this.fault('a stdout line is not a JSON object with a type', line);
      return;
    }
    const message = parsed as Message;
    if (this.errorLine) {
      this.fault('a line followed the error line', line);
      return;
    }
    if (message.type === 'error') {
      this.errorLine = message as ErrorMessage;
      return;
    }
    this.tail.push(message);
    if (this.tail.length > tailLength) this.tail.shift();
    this.unread?.push(message as M, line.length);
    this.wake();
  }

  private fault(message: string, line: string | null): void {
    this.protocolFault = { message, line };
    // Both stop a long-running command cleanly; a one-shot command ends by itself.
    this.stop();
    this.child.kill('SIGTERM');
  }

  private closed(status: number | null, signal: string | null): void {
    if (this.settled) return;
    if (this.stdoutRest !== '') this.readLine(this.stdoutRest);
    this.stdoutRest = '';
    this.stdinOpen = false;
    const last = [...this.tail];
    if (this.protocolFault) {
      this.settle(new RecorderProtocolError(this.protocolFault.message, this.protocolFault.line,
                                            status, last, this.stderr));
    } else if (signal !== null) {
      this.settle(new RecorderCrashError(`the program was ended by ${signal}`, null, signal, last,
                                         this.stderr));
    } else if (this.errorLine) {
      this.settle(new RecorderError(this.errorLine.code, this.errorLine.message, status, last,
                                    this.stderr));
    } else if (status !== 0) {
      this.settle(new RecorderCrashError(`the program exited with status ${status} without an error line`,
                                         status, null, last, this.stderr));
    } else {
      const ended = this.plan.finish(last as M[]);
      if (typeof ended === 'string') {
        this.settle(new RecorderProtocolError(ended, null, status, last, this.stderr));
      } else {
        this.settled = {};
        this.resolveEnd(ended);
        this.wake();
      }
    }
  }

  private settle(failure: RunFailure): void {
    if (this.settled) return;
    this.settled = { failure };
    this.stdinOpen = false;
    this.rejectEnd(failure);
    this.wake();
  }
}
