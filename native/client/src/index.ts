// A typed client of pellora-recorder: one function per command, long-running commands as async
// iterables of protocol messages, and every way a run can end as a typed success or failure.
export * from './protocol';
export * from './commands';
export { RecorderCrashError, RecorderError, RecorderNotFoundError, RecorderProtocolError } from './errors';
export { locateRecorder } from './locate';
export type { AbortSignalLike, Ended, ProcessOptions, RunFailure } from './types';
