// Runs `pass` at once and again `delayMs` after each pass has ended (a chained
// timer, never a fixed rate), so two passes never overlap. Returns the
// function that ends the chain: the pending timer is cancelled and `stopped()`
// turns true, so a pass still waiting for an answer can drop it.
export function startChainedPolling(
  pass: (stopped: () => boolean) => Promise<void>,
  delayMs: number,
): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const isStopped = () => stopped;

  const run = async (): Promise<void> => {
    timer = undefined;
    try {
      await pass(isStopped);
    } catch {
      // A pass handles its own failures; an unexpected one must not end the chain.
    }
    if (!stopped) timer = setTimeout(() => void run(), delayMs);
  };

  void run();
  return () => {
    stopped = true;
    if (timer !== undefined) clearTimeout(timer);
  };
}
