// A desktop application's use of the client, as docs/client.md shows it: recording a meeting,
// watching the microphone, picking a window. It must compile against the package's declaration
// files alone (no Node.js type definitions), with every check on.
import {
  pickAndCapture, record, RecorderCrashError, RecorderError, watchMic, watchScreen,
} from 'pellora-recorder-client';
import type { AbortSignalLike, MessageOf, StopReason } from 'pellora-recorder-client';

declare function showLevels(you: number, others: number): void;
declare function showBanner(text: string): void;
declare function offerToRecord(app: string): void;
declare function attachScreenshot(path: string): void;

export async function recordMeeting(out: string, stopButton: { onClick(f: () => void): void }) {
  const recording = record({ out, levelsHz: 10 });
  stopButton.onClick(() => recording.stop());
  try {
    for await (const message of recording) {
      if (message.type === 'levels') showLevels(message.you, message.others);
      if (message.type === 'warning') showBanner(message.message);
    }
    const { stopped } = await recording.end;
    const reason: StopReason = stopped.reason;
    const missedLevels: number = recording.dropped;
    return { path: stopped.path, seconds: stopped.seconds, reason, missedLevels };
  } catch (failure) {
    if (failure instanceof RecorderError) showBanner(`${failure.code}: ${failure.message}`);
    else if (failure instanceof RecorderCrashError) showBanner(`crashed (${failure.signal})`);
    throw failure;
  }
}

export async function watchTheMicrophone(signal: AbortSignalLike) {
  for await (const change of watchMic({ intervalMs: 1000, signal })) {
    if (change.active && change.bundleId !== null) offerToRecord(change.app);
  }
}

export async function pickAWindow(out: string) {
  const picked = await pickAndCapture({ out });
  if (picked.type === 'screenshot') attachScreenshot(picked.path);
  return picked.type === 'screenshot' ? picked.width * picked.height : 0;
}

export async function screenshotOnRequest(pid: number, outDir: string) {
  const watch = watchScreen({ pids: [pid], outDir, titlePatterns: ['Meeting'] });
  let shot: MessageOf<'screenshot'> | undefined;
  for await (const message of watch) {
    if (message.type === 'screenTarget' && message.windows[0]) {
      watch.capture({ window: message.windows[0].id, trigger: 'manual', crop: { x: 0, y: 0, w: 64, h: 64 } });
    }
    if (message.type === 'screenshot') {
      shot = message;
      watch.stop();
    }
  }
  await watch.end;
  return shot;
}
