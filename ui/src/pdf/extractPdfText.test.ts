import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { extractPdfText } from './extractPdfText';

// The library's own build, run in Node with its in-process worker; the
// character maps are read from the package instead of our origin.
// (Paths from the interface's folder, where the tests run.)
const fixtures = join(process.cwd(), '../tests/desktop/fixtures/pdf');
const cMaps = join(process.cwd(), 'node_modules/pdfjs-dist/cmaps/');
const fixture = (name: string) => new Blob([readFileSync(join(fixtures, name))]);

type Library = typeof import('pdfjs-dist');

// The library with getDocument watched, to see every loading task destroyed.
async function watchedLibrary() {
  const library = (await import('pdfjs-dist/legacy/build/pdf.mjs')) as unknown as Library;
  const tasks: { destroyed: boolean }[] = [];
  const watched = {
    ...library,
    getDocument: (...args: Parameters<Library['getDocument']>) => {
      const task = library.getDocument(...args);
      tasks.push(task);
      return task;
    },
  } as Library;
  return { library: watched, tasks };
}

// pdf.js 6 needs a Node with iterator helpers (22 and later).
describe.skipIf(typeof (globalThis as { Iterator?: unknown }).Iterator === 'undefined')('extractPdfText', () => {
  it.each([
    ['two-pages.pdf', 'Hello from page one\n\nSecond page text'],
    ['chinese-cmap.pdf', '中文文档测试'],
    ['no-text.pdf', ''],
  ])('reads %s', async (name, text) => {
    const { library, tasks } = await watchedLibrary();
    await expect(extractPdfText(fixture(name), library, { cMapUrl: cMaps, verbosity: 0 })).resolves.toBe(text);
    expect(tasks.map((task) => task.destroyed)).toEqual([true]);
  });

  it.each(['101-pages.pdf', 'damaged.pdf'])('refuses %s and still releases the document', async (name) => {
    const { library, tasks } = await watchedLibrary();
    await expect(extractPdfText(fixture(name), library, { cMapUrl: cMaps, verbosity: 0 })).rejects.toBeDefined();
    expect(tasks.map((task) => task.destroyed)).toEqual([true]);
  });

  it('needs the character maps for text in a predefined CMap', async () => {
    const { library } = await watchedLibrary();
    const text = await extractPdfText(fixture('chinese-cmap.pdf'), library, { cMapUrl: undefined, verbosity: 0 }).catch(
      () => null,
    );
    expect(text).not.toBe('中文文档测试');
  });
});
