import { describe, expect, it } from 'vitest';
import { ensureReadableStreamIteration } from './streamIteration';

// A stream type without async iteration, backed by a real stream's reader.
class BareStream {
  constructor(readonly inner: ReadableStream<number>) {}
  getReader() {
    return this.inner.getReader();
  }
}

function numbers(values: number[]) {
  let cancelled = false;
  const inner = new ReadableStream<number>({
    start(controller) {
      values.forEach((v) => controller.enqueue(v));
      controller.close();
    },
    cancel() {
      cancelled = true;
    },
  });
  return { stream: new BareStream(inner), inner, cancelled: () => cancelled };
}

describe('ensureReadableStreamIteration', () => {
  ensureReadableStreamIteration(BareStream.prototype);

  it('iterates every chunk and releases the reader at the end', async () => {
    const { stream, inner } = numbers([1, 2, 3]);
    const seen: unknown[] = [];
    for await (const value of stream as unknown as AsyncIterable<number>) seen.push(value);
    expect(seen).toEqual([1, 2, 3]);
    expect(inner.locked).toBe(false);
  });

  it('cancels the stream when the loop is left early', async () => {
    const { stream, inner, cancelled } = numbers([1, 2, 3]);
    for await (const value of stream as unknown as AsyncIterable<number>) {
      if (value === 1) break;
    }
    expect(cancelled()).toBe(true);
    expect(inner.locked).toBe(false);
  });

  it('leaves a native implementation in place', () => {
    const iteratorOf = () => Reflect.get(ReadableStream.prototype, Symbol.asyncIterator);
    const native = iteratorOf();
    expect(native).toBeTypeOf('function');
    ensureReadableStreamIteration(ReadableStream.prototype);
    expect(iteratorOf()).toBe(native);
  });
});
