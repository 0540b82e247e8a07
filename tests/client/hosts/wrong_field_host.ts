// Reads a member the stopped message does not have: must not compile.
import { record } from 'pellora-recorder-client';

export async function lengthOf(out: string): Promise<number> {
  const { stopped } = await record({ out }).end;
  return stopped.duration;
}
