import { describe, expect, it } from 'vitest';
import {
  fileBlock,
  fileKind,
  looksLikeText,
  pickAttachments,
  pickerFilter,
  sanitizeAttachmentName,
  type Attachment,
  type PickReaders,
} from './attachments';

const text = (name: string, content: string, type = 'text/plain') => new File([content], name, { type });
const sized = (name: string, size: number) => new File([new Uint8Array(size).fill(97)], name);
const pdf = (name: string) => new File(['%PDF-1.4'], name, { type: 'application/pdf' });

// PDFs answer from this table by name; a missing name fails like a damaged file.
function readers(pdfTexts: Record<string, string> = {}): PickReaders & { read: string[] } {
  const read: string[] = [];
  return {
    read,
    extractPdfText: async (file) => {
      read.push(file.name);
      const content = pdfTexts[file.name];
      if (content === undefined) throw new Error('Invalid PDF structure.');
      return content;
    },
    readText: (file) => {
      read.push(file.name);
      return file.text();
    },
    now: () => 1700000000123,
  };
}

const pendingOf = (count: number, content = 'x'): Attachment[] =>
  Array.from({ length: count }, (_, i) => ({ id: `p${i}`, name: `p${i}.txt`, size: 1, content, kind: 'text' }));

describe('pickAttachments', () => {
  it('makes one attachment per file, in pick order', async () => {
    const result = await pickAttachments(
      [text('a.md', '# A', ''), pdf('b.PDF'), text('c.cfg', '{}', 'application/json')],
      [],
      readers({ 'b.PDF': 'page one\n\npage two' }),
    );
    expect(result).toEqual({
      attachments: [
        { id: '1700000000123-0-3', name: 'a.md', size: 3, content: '# A', kind: 'text' },
        { id: '1700000000123-1-8', name: 'b.PDF', size: 8, content: 'page one\n\npage two', kind: 'pdf' },
        { id: '1700000000123-2-2', name: 'c.cfg', size: 2, content: '{}', kind: 'text' },
      ],
    });
  });

  const nul = 'a'.repeat(4095) + '\0';
  const controls = (count: number, total = 100, control = '\u0001') =>
    control.repeat(count) + 'a'.repeat(total - count);

  it.each([
    { name: 'nine files at once', picked: () => Array.from({ length: 9 }, (_, i) => text(`${i}.txt`, 'x')), error: '最多上传 8 个文本文件', read: [] },
    { name: 'eight pending and one more', pending: pendingOf(8), picked: () => [text('a.txt', 'x')], error: '最多上传 8 个文本文件', read: [] },
    { name: 'one byte over 8 MiB in total', pending: [{ ...pendingOf(1)[0]!, size: 4 * 1048576 }], picked: () => [sized('a.txt', 4 * 1048576 + 1)], error: '上传文件总大小不能超过 8 MB', read: [] },
    { name: 'an unsupported kind after a good file', picked: () => [text('a.txt', 'x'), new File(['x'], 'b.exe')], error: '当前模型只支持文本、代码和 PDF 文件', read: ['a.txt'] },
    { name: 'a name without an extension', picked: () => [new File(['x'], 'Makefile')], error: '当前模型只支持文本、代码和 PDF 文件', read: [] },
    { name: 'an empty text file', picked: () => [text('a.txt', '')], error: '文件中没有可读取的文字', read: ['a.txt'] },
    { name: 'a PDF without text', picked: () => [pdf('a.pdf')], pdfTexts: { 'a.pdf': '' }, error: '文件中没有可读取的文字', read: ['a.pdf'] },
    { name: 'a NUL within the first 4,096 characters', picked: () => [text('a.txt', nul)], error: '当前模型不支持二进制文件', read: ['a.txt'] },
    { name: 'exactly 2 % control characters', picked: () => [text('a.log', controls(2))], error: '当前模型不支持二进制文件', read: ['a.log'] },
    { name: '65,537 characters in total', pending: pendingOf(1, 'x'.repeat(65_000)), picked: () => [text('a.txt', 'y'.repeat(537))], error: '文件提取文字不能超过 64K 字符', read: ['a.txt'] },
    { name: 'a damaged PDF', picked: () => [pdf('bad.pdf')], error: '文件解析失败', read: ['bad.pdf'] },
  ])('refuses $name', async ({ picked, pending = [], pdfTexts, error, read }) => {
    const r = readers(pdfTexts);
    expect(await pickAttachments(picked(), pending, r)).toEqual({ error });
    expect(r.read).toEqual(read);
  });

  it.each([
    { name: 'under 2 % control characters', content: controls(1) },
    { name: 'tab, line feed, vertical tab, form feed and carriage return', content: controls(50, 100, '\t\n\u000b\f\r'.repeat(10)) },
    { name: 'a NUL after the first 4,096 characters', content: 'a'.repeat(4096) + '\0' },
    { name: 'exactly 65,536 characters in total', content: 'y'.repeat(536), pending: pendingOf(1, 'x'.repeat(65_000)) },
  ])('accepts $name', async ({ content, pending = [] }) => {
    const result = await pickAttachments([text('a.txt', content)], pending, readers());
    expect(result).toMatchObject({ attachments: [{ content }] });
  });

  it('turns a read failure into the parse failure', async () => {
    const failing: PickReaders = { ...readers(), readText: () => Promise.reject(new DOMException('NotReadableError')) };
    expect(await pickAttachments([text('a.txt', 'x')], [], failing)).toEqual({ error: '文件解析失败' });
  });

  it('counts lengths in UTF-16 code units', async () => {
    const astral = '😀'.repeat(32_768); // 65,536 code units
    expect(await pickAttachments([text('a.txt', astral)], [], readers())).toMatchObject({ attachments: [{}] });
    expect(await pickAttachments([text('a.txt', astral + 'x')], [], readers())).toEqual({
      error: '文件提取文字不能超过 64K 字符',
    });
  });
});

describe('file kinds and blocks', () => {
  it.each([
    ['notes.TXT', '', 'text'],
    ['data', 'application/json', 'text'],
    ['page', 'text/html', 'text'],
    ['scan.pdf', '', 'pdf'],
    ['scan', 'application/pdf', 'pdf'],
    ['archive.tar.gz', '', null],
    ['image.png', 'image/png', null],
    ['.bashrc', '', null],
    ['a.', '', null],
  ])('%s (%s) is %s', (name, type, kind) => {
    expect(fileKind({ name, type })).toBe(kind);
  });

  it('offers exactly the listed extensions and media types in the picker', () => {
    expect(pickerFilter).toBe(
      '.txt,.md,.markdown,.log,.json,.jsonl,.xml,.yaml,.yml,.csv,.tsv,.toml,.ini,.properties,.html,.css,' +
        '.js,.jsx,.ts,.tsx,.vue,.svelte,.py,.java,.c,.h,.cpp,.hpp,.cs,.go,.rs,.sh,.ps1,.bat,.cmd,.sql,.r,' +
        '.scala,.kt,.swift,.dart,.tex,.bib,.cu,.cuh,.hs,.pdf,text/*,application/json,application/xml,application/pdf',
    );
  });

  it('writes the block with the sanitised name', () => {
    const name = 'a\r\nb<script>.txt' + 'x'.repeat(300);
    expect(sanitizeAttachmentName(name)).toBe('a__b_script_.txt' + 'x'.repeat(184));
    expect(fileBlock({ id: '1', name: 'r<1>.pdf', size: 1, content: 'body', kind: 'pdf' })).toBe(
      '\n\n--- 用户上传的PDF文件：r_1_.pdf ---\nbody\n--- 文件结束 ---',
    );
    expect(fileBlock({ id: '1', name: 'n.md', size: 1, content: 'x', kind: 'text' })).toBe(
      '\n\n--- 用户上传的文本文件：n.md ---\nx\n--- 文件结束 ---',
    );
  });

  it.each([
    ['a pair across the limit is dropped whole', 'a'.repeat(199) + '😀.txt', 'a'.repeat(199)],
    ['a pair that ends at the limit is kept', 'a'.repeat(198) + '😀.txt', 'a'.repeat(198) + '😀'],
    ['a pair just past the limit is left out', 'a'.repeat(200) + '😀', 'a'.repeat(200)],
  ])('cuts the name on a code point boundary: %s', (_case, name, cut) => {
    expect(sanitizeAttachmentName(name)).toBe(cut);
  });

  it('treats an empty sample as text', () => {
    expect(looksLikeText('')).toBe(true);
  });
});
