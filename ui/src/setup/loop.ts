import { startChainedPolling } from '../polling';
import { readSetupStatus, localFailureStatus, type SetupStatus } from './status';

export const setupPollDelayMs = 500;

// Whether the automatic setup_start has been made; shared by every run of the
// loop on one page, so a remounted screen does not start setup again.
export interface AutoStartLatch {
  made: boolean;
}

export interface SetupLoopOptions {
  status: () => Promise<unknown>;
  start: () => Promise<unknown>;
  onStatus: (status: SetupStatus) => void;
  autoStart: AutoStartLatch;
}

// Polls the setup status, each pass scheduled 500 ms after the previous one
// ended so that calls never overlap. Returns the function that ends the loop:
// the pending timer is cancelled and a result still on its way is dropped.
export function startSetupLoop(options: SetupLoopOptions): () => void {
  return startChainedPolling(async (stopped) => {
    let result: SetupStatus | null;
    try {
      result = readSetupStatus(await options.status());
      if (stopped()) return;
      if (result !== null && result.stage === 'idle' && !options.autoStart.made) {
        result = readSetupStatus(await options.start());
        // The start counts only once a call succeeded: a failed start would
        // otherwise leave an idle card with no button for good.
        if (result !== null) options.autoStart.made = true;
      }
    } catch {
      result = null;
    }
    if (stopped()) return;
    options.onStatus(result ?? localFailureStatus());
  }, setupPollDelayMs);
}
