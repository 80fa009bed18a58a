// Files attached to a chat message: which kinds are accepted, the limits of
// one batch of pending files, and the block each file adds to the message the
// model receives. Lengths are counted in UTF-16 code units (string length).

export type AttachmentKind = 'pdf' | 'text';

export interface Attachment {
  id: string;
  name: string;
  size: number;
  content: string;
  kind: AttachmentKind;
}

export const maxPendingFiles = 8;
export const maxPendingBytes = 8 * 1024 * 1024;
export const maxPendingCharacters = 65_536;
export const maxInputCharacters = 32_768;
const textSampleLength = 4096;
const maxControlShare = 0.02;
const maxBlockNameLength = 200;

const textExtensions = [
  'txt', 'md', 'markdown', 'log', 'json', 'jsonl', 'xml', 'yaml', 'yml', 'csv', 'tsv', 'toml',
  'ini', 'properties', 'html', 'css', 'js', 'jsx', 'ts', 'tsx', 'vue', 'svelte', 'py', 'java',
  'c', 'h', 'cpp', 'hpp', 'cs', 'go', 'rs', 'sh', 'ps1', 'bat', 'cmd', 'sql', 'r', 'scala', 'kt',
  'swift', 'dart', 'tex', 'bib', 'cu', 'cuh', 'hs',
];
const textExtensionSet = new Set(textExtensions);
const textMediaTypes = new Set(['application/json', 'application/xml']);

// Only guides the picker; fileKind decides.
export const pickerFilter = [
  ...textExtensions.map((extension) => `.${extension}`),
  '.pdf',
  'text/*',
  'application/json',
  'application/xml',
  'application/pdf',
].join(',');

export const pickMessages = {
  tooMany: '最多上传 8 个文本文件',
  tooLarge: '上传文件总大小不能超过 8 MB',
  unsupported: '当前模型只支持文本、代码和 PDF 文件',
  empty: '文件中没有可读取的文字',
  binary: '当前模型不支持二进制文件',
  tooMuchText: '文件提取文字不能超过 64K 字符',
  unreadable: '文件解析失败',
} as const;

function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? null : name.slice(dot + 1).toLowerCase();
}

export function fileKind(file: { name: string; type: string }): AttachmentKind | null {
  const extension = extensionOf(file.name);
  if (file.type === 'application/pdf' || extension === 'pdf') return 'pdf';
  if (file.type.startsWith('text/') || textMediaTypes.has(file.type)) return 'text';
  if (extension !== null && textExtensionSet.has(extension)) return 'text';
  return null;
}

// False when the sample holds a NUL or too many control characters (tab,
// line feed, vertical tab, form feed and carriage return are not counted).
export function looksLikeText(text: string): boolean {
  const sample = text.slice(0, textSampleLength);
  if (sample.includes('\0')) return false;
  if (sample.length === 0) return true;
  let controls = 0;
  for (let i = 0; i < sample.length; i += 1) {
    const code = sample.charCodeAt(i);
    if (code < 9 || (code >= 14 && code <= 31)) controls += 1;
  }
  return controls / sample.length < maxControlShare;
}

// The name as it may stand in a block: no line breaks or angle brackets that
// could fake the block's frame. The cut never keeps the first half of a
// surrogate pair: JSON.stringify would write it as a lone escape that the
// runtime refuses, and the message would fail with every later request.
export function sanitizeAttachmentName(name: string): string {
  const cleaned = name.replace(/[\r\n<>]/g, '_');
  if (cleaned.length <= maxBlockNameLength) return cleaned;
  const last = cleaned.charCodeAt(maxBlockNameLength - 1);
  const splitsPair = last >= 0xd800 && last <= 0xdbff;
  return cleaned.slice(0, splitsPair ? maxBlockNameLength - 1 : maxBlockNameLength);
}

export function fileBlock(attachment: Attachment): string {
  const kind = attachment.kind === 'pdf' ? 'PDF' : '文本';
  return (
    `\n\n--- 用户上传的${kind}文件：${sanitizeAttachmentName(attachment.name)} ---\n` +
    `${attachment.content}\n--- 文件结束 ---`
  );
}

export interface PickReaders {
  extractPdfText: (file: File) => Promise<string>;
  readText: (file: File) => Promise<string>;
  now: () => number;
}

export const platformReaders = (extractPdfText: (file: File) => Promise<string>): PickReaders => ({
  extractPdfText,
  readText: (file) => file.text(),
  now: () => Date.now(),
});

export type PickResult = { attachments: Attachment[] } | { error: string };

// Checks one pick against the pending files and extracts its texts. All or
// nothing: the first refusal ends the pick and none of its files is kept.
export async function pickAttachments(
  picked: readonly File[],
  pending: readonly Attachment[],
  readers: PickReaders,
): Promise<PickResult> {
  if (pending.length + picked.length > maxPendingFiles) return { error: pickMessages.tooMany };
  const bytes = [...pending, ...picked].reduce((sum, file) => sum + file.size, 0);
  if (bytes > maxPendingBytes) return { error: pickMessages.tooLarge };

  let characters = pending.reduce((sum, attachment) => sum + attachment.content.length, 0);
  const attachments: Attachment[] = [];
  try {
    for (const [index, file] of picked.entries()) {
      const kind = fileKind(file);
      if (kind === null) return { error: pickMessages.unsupported };
      const content = kind === 'pdf' ? await readers.extractPdfText(file) : await readers.readText(file);
      if (content.length === 0) return { error: pickMessages.empty };
      if (kind === 'text' && !looksLikeText(content)) return { error: pickMessages.binary };
      characters += content.length;
      if (characters > maxPendingCharacters) return { error: pickMessages.tooMuchText };
      attachments.push({
        id: `${readers.now()}-${index}-${file.size}`,
        name: file.name,
        size: file.size,
        content,
        kind,
      });
    }
  } catch {
    return { error: pickMessages.unreadable };
  }
  return { attachments };
}
