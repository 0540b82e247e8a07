// Asks for a screenshot with a trigger the protocol does not have: must not compile.
import { watchScreen } from 'pellora-recorder-client';

export function shoot(pid: number, window: number): boolean {
  return watchScreen({ pids: [pid], outDir: '/tmp/screens' })
      .capture({ window, trigger: 'sometimes' });
}
