// The page's one back end, native or simulated; what it offers is described in ./api.
import { isNativeShell } from '../bridge';
import type { Backend } from './api';
import { MockBackend } from './mock';
import { NativeBackend } from './native';

export type { Backend, ProgressCallback, RunJob, RunJobs } from './api';

let instance: Backend | null = null;

/** The page's one back end, chosen on first use by the presence of the shell's bridge. */
export function getBackend(): Backend {
  if (!instance) instance = isNativeShell() ? new NativeBackend() : new MockBackend();
  return instance;
}
