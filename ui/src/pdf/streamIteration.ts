// The PDF library reads text with `for await` over a ReadableStream. Engines
// without async iteration of streams (WebKitGTK among them) get the standard
// behaviour here: read chunks until done, release the lock when the loop ends.

type ChunkIterator = AsyncIterableIterator<unknown> & {
  return(): Promise<IteratorResult<unknown>>;
};

export function ensureReadableStreamIteration(
  prototype: object | undefined = globalThis.ReadableStream?.prototype,
): void {
  if (prototype === undefined || Symbol.asyncIterator in prototype) return;
  Object.defineProperty(prototype, Symbol.asyncIterator, {
    configurable: true,
    writable: true,
    value: function iterate(this: ReadableStream<unknown>): ChunkIterator {
      const reader = this.getReader();
      const iterator: ChunkIterator = {
        async next() {
          const result = await reader.read();
          if (result.done) reader.releaseLock();
          return result.done ? { done: true, value: undefined } : { done: false, value: result.value };
        },
        async return() {
          // Leaving the loop early cancels the stream, as native iteration does.
          await reader.cancel();
          reader.releaseLock();
          return { done: true, value: undefined };
        },
        [Symbol.asyncIterator]() {
          return iterator;
        },
      };
      return iterator;
    },
  });
}
