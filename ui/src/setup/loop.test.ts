import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startSetupLoop, type AutoStartLatch } from './loop';
import { localFailureStatus, type SetupStatus } from './status';
import { checkingStatus, deferred, downloadingStatus, status } from '../testing/fakeHost';

// Drives the loop with scripted answers; each answer may be a value, an Error
// (rejected) or a deferred promise the test settles itself.
function harness(
  statusAnswers: unknown[],
  startAnswers: unknown[] = [],
  latch: AutoStartLatch = { made: false },
) {
  const shown: SetupStatus[] = [];
  const log: string[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const answer = (queue: unknown[], name: string) => async () => {
    log.push(name);
    inFlight += 1;
    maxInFlight = Math.max(maxInFlight, inFlight);
    try {
      const next = queue.length > 1 ? queue.shift() : queue[0];
      const value = next instanceof Promise ? await next : next;
      if (value instanceof Error) throw value.message;
      return value;
    } finally {
      inFlight -= 1;
    }
  };
  const stop = startSetupLoop({
    status: answer(statusAnswers, 'status'),
    start: answer(startAnswers, 'start'),
    onStatus: (s) => shown.push(s),
    autoStart: latch,
  });
  return { shown, log, stop, latch, maxInFlight: () => maxInFlight };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe('setup polling loop', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('polls again 500 ms after each answer, never while a call is in flight', async () => {
    const slow = deferred<unknown>();
    const h = harness([checkingStatus, slow.promise, downloadingStatus]);
    await flush();
    expect(h.log).toEqual(['status']);
    expect(h.shown).toEqual([checkingStatus]);

    await vi.advanceTimersByTimeAsync(499);
    expect(h.log).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.log).toHaveLength(2);

    // The second answer takes 3 s: no further call meanwhile.
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.log).toHaveLength(2);
    slow.resolve(downloadingStatus);
    await flush();
    expect(h.shown).toHaveLength(2);

    // The next pass counts from the end of the slow one.
    await vi.advanceTimersByTimeAsync(499);
    expect(h.log).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.log).toHaveLength(3);
    expect(h.maxInFlight()).toBe(1);
    h.stop();
  });

  it('starts setup on the first idle status and shows the start result at once', async () => {
    const h = harness([status(), status()], [checkingStatus]);
    await flush();
    expect(h.log).toEqual(['status', 'start']);
    expect(h.shown).toEqual([checkingStatus]);
    expect(h.latch.made).toBe(true);

    // Idle again later: no second automatic start.
    await vi.advanceTimersByTimeAsync(500);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.log).toEqual(['status', 'start', 'status', 'status']);
    expect(h.shown.at(-1)?.stage).toBe('idle');
    h.stop();
  });

  it('makes no automatic start when setup is already under way', async () => {
    const h = harness([downloadingStatus, status()], [checkingStatus]);
    await flush();
    await vi.advanceTimersByTimeAsync(500);
    // Idle after a running stage still gets its one start.
    expect(h.log).toEqual(['status', 'status', 'start']);
    h.stop();
  });

  it('keeps the automatic start open until a setup_start succeeds', async () => {
    const h = harness([status()], [new Error('setup unavailable'), checkingStatus]);
    await flush();
    expect(h.log).toEqual(['status', 'start']);
    expect(h.shown).toEqual([localFailureStatus()]);
    expect(h.latch.made).toBe(false);

    await vi.advanceTimersByTimeAsync(500);
    expect(h.log).toEqual(['status', 'start', 'status', 'start']);
    expect(h.shown.at(-1)).toEqual(checkingStatus);
    expect(h.latch.made).toBe(true);

    await vi.advanceTimersByTimeAsync(500);
    expect(h.log.filter((c) => c === 'start')).toHaveLength(2);
    h.stop();
  });

  it('honours a start already made by an earlier run of the loop on this page', async () => {
    const h = harness([status()], [checkingStatus], { made: true });
    await flush();
    expect(h.log).toEqual(['status']);
    expect(h.shown.at(-1)?.stage).toBe('idle');
    h.stop();
  });

  it.each([
    ['a rejected status call', new Error('Command setup_status not found')],
    ['an answer that is not a status', null],
    ['a status without a stage', { message: 'x' }],
  ])('shows the local failure status for %s and keeps polling', async (_name, bad) => {
    const h = harness([bad, downloadingStatus]);
    await flush();
    expect(h.shown).toEqual([localFailureStatus()]);
    await vi.advanceTimersByTimeAsync(500);
    expect(h.shown.at(-1)).toEqual(downloadingStatus);
    h.stop();
  });

  it('drops a late answer and schedules nothing after it is stopped', async () => {
    const pending = deferred<unknown>();
    const h = harness([checkingStatus, pending.promise]);
    await flush();
    await vi.advanceTimersByTimeAsync(500);
    expect(h.log).toHaveLength(2);
    h.stop();
    pending.resolve(downloadingStatus);
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.shown).toEqual([checkingStatus]);
    expect(h.log).toHaveLength(2);
  });

  it('cancels the pending timer when stopped between polls', async () => {
    const h = harness([checkingStatus]);
    await flush();
    h.stop();
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.log).toEqual(['status']);
  });

  it('does not start setup when stopped while the idle status was on its way', async () => {
    const pending = deferred<unknown>();
    const h = harness([pending.promise], [checkingStatus]);
    await flush();
    h.stop();
    pending.resolve(status());
    await flush();
    expect(h.log).toEqual(['status']);
    expect(h.shown).toEqual([]);
  });
});
