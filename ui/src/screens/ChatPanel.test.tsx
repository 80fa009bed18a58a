import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, runtimeAnswer } from '../testing/fakeHost';
import { advance, renderMain } from '../testing/mainHost';

// PDFs answer by name; any other name fails like a damaged file.
vi.mock('../pdf/extractPdfText', () => ({
  extractPdfText: async (file: File) => {
    if (file.name === 'two-pages.pdf') return 'first page\n\nsecond page';
    throw new Error('Invalid PDF structure.');
  },
}));

interface Sent {
  url: string;
  body: { model: string; messages: { role: string; content: string }[]; stream: boolean };
}

let sent: Sent[];
let replies: (() => Promise<Response>)[];

const ok = (content: unknown) => () =>
  Promise.resolve(new Response(JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] })));
const status = (code: number) => () => Promise.resolve(new Response('{}', { status: code }));

beforeEach(() => {
  vi.useFakeTimers();
  sent = [];
  replies = [];
  vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
    sent.push({ url, body: JSON.parse(init.body as string) });
    const reply = replies.shift() ?? ok('默认回复');
    return reply().then((response) => {
      if (init.signal?.aborted) throw init.signal.reason;
      return response;
    });
  });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

async function openChat(handlers = {}) {
  const view = renderMain(handlers);
  await advance();
  fireEvent.click(screen.getByRole('tab', { name: '模型聊天' }));
  return view;
}

const input = () => screen.getByRole('textbox', { name: '聊天消息' }) as HTMLTextAreaElement;
const sendButton = () => screen.getByRole('button', { name: /发送消息|模型正在回复/ }) as HTMLButtonElement;
const messageLine = () => document.querySelector('.message-line')?.textContent;
const transcript = () =>
  [...document.querySelectorAll('.chat-message')].map((m) => [
    m.classList.contains('user') ? 'user' : 'assistant',
    m.querySelector('.chat-text')?.textContent,
    m.querySelector('.chat-files')?.textContent ?? null,
  ]);
const type = (text: string) => fireEvent.change(input(), { target: { value: text } });

function pick(...files: File[]) {
  const picker = document.querySelector<HTMLInputElement>('.chat-picker input')!;
  Object.defineProperty(picker, 'files', { value: files, configurable: true });
  fireEvent.change(picker);
}

const textFile = (name: string, content: string) => new File([content], name, { type: 'text/plain' });

describe('sending', () => {
  it('sends on Enter, not on Shift+Enter or while composing, and shows the reply', async () => {
    await openChat();
    expect(screen.getByText('输入消息即可开始聊天')).toBeTruthy();
    type('  你好  ');
    fireEvent.keyDown(input(), { key: 'Enter', shiftKey: true });
    fireEvent.keyDown(input(), { key: 'Enter', isComposing: true });
    fireEvent.keyDown(input(), { key: 'Enter', keyCode: 229 });
    await advance();
    expect(sent).toHaveLength(0);

    replies.push(ok('<b>您好</b>\n**粗体**'));
    fireEvent.keyDown(input(), { key: 'Enter' });
    expect(input().value).toBe('');
    await advance();
    expect(sent.map((s) => s.url)).toEqual(['http://127.0.0.1:18081/v1/chat/completions']);
    expect(sent[0]?.body).toEqual({ model: 'tolmak3.8-27b', messages: [{ role: 'user', content: '你好' }], stream: false });
    expect(transcript()).toEqual([
      ['user', '你好', null],
      ['assistant', '<b>您好</b>\n**粗体**', null],
    ]);
    // Shown as text: no markup is interpreted.
    expect(document.querySelector('.chat-message b')).toBeNull();
  });

  it('sends nothing when blank without files, or while the engine is offline', async () => {
    const offline = runtimeAnswer({ engine: { state: 'offline' }, modelId: null });
    await openChat();
    type('   ');
    expect(sendButton().disabled).toBe(true);
    fireEvent.submit(input().form!);
    await advance();
    expect(sent).toHaveLength(0);
    cleanup();

    await openChat({ local_runtime_status: () => offline });
    expect(screen.getByText('推理引擎加载完成后即可开始聊天')).toBeTruthy();
    expect(input().disabled).toBe(true);
    expect(sendButton().disabled).toBe(true);
    fireEvent.submit(input().form!);
    await advance();
    expect(sent).toHaveLength(0);
  });

  it('sends nothing more while a reply is awaited', async () => {
    const reply = deferred<Response>();
    replies.push(() => reply.promise);
    await openChat();
    type('one');
    fireEvent.click(sendButton());
    await advance();
    expect(input().disabled).toBe(true);
    expect(input().placeholder).toBe('模型正在回复…');
    expect(sendButton().getAttribute('aria-label')).toBe('模型正在回复');
    fireEvent.submit(input().form!);
    fireEvent.keyDown(input(), { key: 'Enter' });
    await advance();
    expect(sent).toHaveLength(1);
    reply.resolve(new Response(JSON.stringify({ choices: [{ message: { content: 'done' } }] })));
    await advance();
    expect(input().disabled).toBe(false);
    expect(input().placeholder).toBe('输入消息');
  });

  it.each([
    ['a non-success status', status(503)],
    ['a body that is not JSON', () => Promise.resolve(new Response('not json'))],
    ['a reply text that is not a string', ok(42)],
    ['a blank reply', ok('  \n ')],
    ['a refused connection', () => Promise.reject(new TypeError('Could not connect to the server.'))],
  ])('on %s shows 发送失败 and sends the message again as history', async (_name, failure) => {
    replies.push(failure, ok('第二次回复'));
    await openChat();
    type('first');
    fireEvent.click(sendButton());
    await advance();
    expect(messageLine()).toBe('发送失败');
    expect(transcript()).toEqual([['user', 'first', null]]);
    expect(input().disabled).toBe(false);

    type('second');
    fireEvent.click(sendButton());
    expect(messageLine()).toBe('');
    await advance();
    expect(sent[1]?.body.messages).toEqual([
      { role: 'user', content: 'first' },
      { role: 'user', content: 'second' },
    ]);
    expect(transcript().map((m) => m[1])).toEqual(['first', 'second', '第二次回复']);
  });

  it('gives up on a reply after 600 s', async () => {
    replies.push(() => new Promise(() => undefined));
    vi.stubGlobal('fetch', (url: string, init: RequestInit) => {
      sent.push({ url, body: JSON.parse(init.body as string) });
      return new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(init.signal?.reason)));
    });
    await openChat();
    type('slow');
    fireEvent.click(sendButton());
    await advance(599_000);
    expect(input().disabled).toBe(true);
    await advance(1000);
    expect(messageLine()).toBe('发送失败');
    expect(input().disabled).toBe(false);
  });

  it('sends files only with the fixed prompt and their blocks, then clears them', async () => {
    await openChat({ local_runtime_status: () => runtimeAnswer({ modelId: 'served-model' }) });
    pick(textFile('a\n<b>.md', '# A'), new File(['%PDF'], 'two-pages.pdf', { type: 'application/pdf' }));
    await advance();
    expect(sendButton().disabled).toBe(false);
    fireEvent.click(sendButton());
    await advance();
    expect(sent[0]?.body.model).toBe('served-model');
    expect(sent[0]?.body.messages).toEqual([
      {
        role: 'user',
        content:
          '请阅读并分析我上传的文件。' +
          '\n\n--- 用户上传的文本文件：a__b_.md ---\n# A\n--- 文件结束 ---' +
          '\n\n--- 用户上传的PDF文件：two-pages.pdf ---\nfirst page\n\nsecond page\n--- 文件结束 ---',
      },
    ]);
    expect(transcript()[0]).toEqual(['user', '请阅读并分析我上传的文件。', 'a\n<b>.md、two-pages.pdf']);
    expect(screen.queryByRole('list', { name: '待发送文件' })).toBeNull();
  });
});

describe('picking', () => {
  const chips = () =>
    [...document.querySelectorAll('.chat-chip .chip-name')].map((c) => c.textContent);

  it('keeps earlier picks when a pick is refused, and removes one chip', async () => {
    await openChat();
    pick(textFile('a.txt', 'a'), textFile('b.txt', 'b'));
    await advance();
    expect(chips()).toEqual(['a.txt', 'b.txt']);

    pick(textFile('c.txt', 'c'), new File(['MZ'], 'tool.exe'));
    await advance();
    expect(messageLine()).toBe('当前模型只支持文本、代码和 PDF 文件');
    expect(chips()).toEqual(['a.txt', 'b.txt']);

    pick(new File(['%PDF'], 'broken.pdf'));
    await advance();
    expect(messageLine()).toBe('文件解析失败');

    pick(...Array.from({ length: 7 }, (_, i) => textFile(`${i}.txt`, 'x')));
    await advance();
    expect(messageLine()).toBe('最多上传 8 个文本文件');
    expect(chips()).toEqual(['a.txt', 'b.txt']);

    fireEvent.click(screen.getByRole('button', { name: '移除 a.txt' }));
    expect(chips()).toEqual(['b.txt']);

    pick(textFile('c.txt', 'c'));
    await advance();
    expect(messageLine()).toBe('');
    expect(chips()).toEqual(['b.txt', 'c.txt']);
  });

  it('keeps the draft, the transcript and the pending files across tab switches', async () => {
    await openChat();
    type('hello');
    fireEvent.click(sendButton());
    await advance();
    type('draft');
    pick(textFile('kept.txt', 'k'));
    await advance();
    fireEvent.click(screen.getByRole('tab', { name: 'API Key' }));
    fireEvent.click(screen.getByRole('tab', { name: '模型聊天' }));
    expect(input().value).toBe('draft');
    expect(chips()).toEqual(['kept.txt']);
    expect(transcript().map((m) => m[1])).toEqual(['hello', '默认回复']);
  });

  it('offers the picker with the filter, and disables it while sending', async () => {
    const reply = deferred<Response>();
    replies.push(() => reply.promise);
    await openChat();
    const picker = document.querySelector<HTMLInputElement>('.chat-picker input')!;
    expect(picker.multiple).toBe(true);
    expect(picker.accept.startsWith('.txt,.md,')).toBe(true);
    type('x');
    fireEvent.click(sendButton());
    await advance();
    expect(picker.disabled).toBe(true);
  });
});
