import { afterEach, describe, expect, it, vi } from 'vitest';
import { chatRequestBody, chatTimeoutMs, sendChat, userMessage, type ChatMessage } from './request';

interface Sent {
  url: string;
  init: RequestInit;
}

function fakeFetch(respond: () => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const fetchImpl = ((url: string, init: RequestInit) => {
    sent.push({ url, init });
    return Promise.resolve(respond());
  }) as unknown as typeof fetch;
  return { fetchImpl, sent };
}

const reply = (body: unknown, status = 200) =>
  new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
const answer = (content: unknown) => reply({ choices: [{ index: 0, message: { role: 'assistant', content } }] });

afterEach(() => {
  vi.useRealTimers();
});

describe('chat request', () => {
  it('sends exactly the conversation, with the file blocks only in what the model receives', async () => {
    const history: ChatMessage[] = [
      { role: 'user', content: '你好', apiContent: '你好', attachments: [] },
      { role: 'assistant', content: '您好！' },
    ];
    const files = userMessage('', [{ id: '1', name: 'a.md', size: 1, content: '# A', kind: 'text' }]);
    expect(files).toEqual({
      role: 'user',
      content: '请阅读并分析我上传的文件。',
      apiContent: '请阅读并分析我上传的文件。\n\n--- 用户上传的文本文件：a.md ---\n# A\n--- 文件结束 ---',
      attachments: ['a.md'],
    });

    const { fetchImpl, sent } = fakeFetch(() => answer(' 回复 \n'));
    await expect(sendChat(null, [...history, files], fetchImpl)).resolves.toBe(' 回复 \n');
    expect(sent).toHaveLength(1);
    const { url, init } = sent[0]!;
    expect(url).toBe('http://127.0.0.1:18081/v1/chat/completions');
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'application/json' });
    expect(init.body).toBe(
      '{"model":"tolmak3.8-27b","messages":[{"role":"user","content":"你好"},' +
        '{"role":"assistant","content":"您好！"},{"role":"user","content":' +
        '"请阅读并分析我上传的文件。\\n\\n--- 用户上传的文本文件：a.md ---\\n# A\\n--- 文件结束 ---"}],"stream":false}',
    );
  });

  it('sends a body without half a surrogate pair when a long file name is cut inside an emoji', () => {
    // JSON.parse takes an escaped lone surrogate; the runtime's parser, like
    // any strict one, refuses it. The reviver refuses it the same way.
    const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
    const strictParse = (body: string): unknown =>
      JSON.parse(body, (_key, value: unknown) => {
        if (typeof value === 'string' && loneSurrogate.test(value)) throw new Error('lone surrogate');
        return value;
      });
    const name = 'a'.repeat(199) + '😀.txt';
    const message = userMessage('', [{ id: '1', name, size: 1, content: 'x', kind: 'text' }]);
    const body = chatRequestBody(null, [message]);
    expect(() => strictParse(body)).not.toThrow();
    expect(body).toContain(`文本文件：${'a'.repeat(199)} ---`);
  });

  it('names the model the runtime reports', async () => {
    const { fetchImpl, sent } = fakeFetch(() => answer('ok'));
    await sendChat('other-model', [{ role: 'user', content: 'hi' }], fetchImpl);
    expect(JSON.parse(sent[0]!.init.body as string).model).toBe('other-model');
  });

  it.each([
    ['a non-success status', () => reply({ choices: [{ message: { content: 'x' } }] }, 500)],
    ['a body that is not JSON', () => reply('<html>')],
    ['no choices', () => reply({ choices: [] })],
    ['a reply text that is not a string', () => answer(['x'])],
    ['a null reply text', () => answer(null)],
    ['a blank reply text', () => answer(' \n\t ')],
    ['a network failure', () => Promise.reject(new TypeError('Load failed'))],
  ])('fails on %s', async (_name, respond) => {
    const { fetchImpl } = fakeFetch(respond);
    await expect(sendChat(null, [{ role: 'user', content: 'hi' }], fetchImpl)).rejects.toBeDefined();
  });

  it('gives up after 600 s', async () => {
    vi.useFakeTimers();
    let signal: AbortSignal | undefined;
    const fetchImpl = ((_url: string, init: RequestInit) => {
      signal = init.signal ?? undefined;
      return new Promise((_resolve, reject) => {
        signal?.addEventListener('abort', () => reject(signal?.reason));
      });
    }) as unknown as typeof fetch;
    const outcome = sendChat(null, [{ role: 'user', content: 'hi' }], fetchImpl).then(
      () => 'sent',
      () => 'failed',
    );
    await vi.advanceTimersByTimeAsync(chatTimeoutMs - 1);
    expect(signal?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(signal?.aborted).toBe(true);
    await expect(outcome).resolves.toBe('failed');
  });
});
