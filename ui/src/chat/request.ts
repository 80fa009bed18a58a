import { fileBlock, type Attachment } from './attachments';

// One message of the conversation: what the transcript shows and, for a
// user message, the text the model receives (the shown text followed by the
// file blocks) and the names of the attached files.
export interface ChatMessage {
  role: 'user' | 'assistant';
  content: string;
  apiContent?: string;
  attachments?: string[];
}

export const chatCompletionsUrl = 'http://127.0.0.1:18081/v1/chat/completions';
export const defaultModelId = 'tolmak3.8-27b';
export const filesOnlyPrompt = '请阅读并分析我上传的文件。';
// A reply that takes longer than the gateway's own upstream limit is given up.
export const chatTimeoutMs = 600_000;

export function userMessage(text: string, files: readonly Attachment[]): ChatMessage {
  const content = text === '' ? filesOnlyPrompt : text;
  return {
    role: 'user',
    content,
    apiContent: content + files.map(fileBlock).join(''),
    attachments: files.map((file) => file.name),
  };
}

export function chatRequestBody(modelId: string | null, transcript: readonly ChatMessage[]): string {
  return JSON.stringify({
    model: modelId ?? defaultModelId,
    messages: transcript.map((message) => ({
      role: message.role,
      content: message.apiContent ?? message.content,
    })),
    stream: false,
  });
}

function replyText(body: unknown): string | null {
  if (typeof body !== 'object' || body === null) return null;
  const choices = (body as { choices?: unknown }).choices;
  if (!Array.isArray(choices)) return null;
  const first: unknown = choices[0];
  if (typeof first !== 'object' || first === null) return null;
  const message = (first as { message?: unknown }).message;
  if (typeof message !== 'object' || message === null) return null;
  const content = (message as { content?: unknown }).content;
  return typeof content === 'string' ? content : null;
}

// Sends the whole conversation in one non-streaming request straight to the
// local server and resolves with the reply text as received. Rejects on a
// network failure, a non-success status, a body that is not JSON, a reply
// text that is missing or blank, and after chatTimeoutMs.
export async function sendChat(
  modelId: string | null,
  transcript: readonly ChatMessage[],
  fetchImpl: typeof fetch = globalThis.fetch,
): Promise<string> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), chatTimeoutMs);
  try {
    const response = await fetchImpl(chatCompletionsUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: chatRequestBody(modelId, transcript),
      signal: controller.signal,
    });
    if (!response.ok) throw new Error(`chat request failed with HTTP ${response.status}`);
    const text = replyText(await response.json());
    if (text === null || text.trim() === '') throw new Error('chat reply holds no text');
    return text;
  } finally {
    clearTimeout(timer);
  }
}
