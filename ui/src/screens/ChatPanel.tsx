import { useEffect, useRef, type KeyboardEvent } from 'react';
import {
  maxInputCharacters,
  pickAttachments,
  pickerFilter,
  platformReaders,
  type Attachment,
} from '../chat/attachments';
import { sendChat, userMessage } from '../chat/request';
import type { MainState, SetMainState } from '../main/state';
import { extractPdfText } from '../pdf/extractPdfText';

interface ChatPanelProps {
  state: MainState;
  setState: SetMainState;
}

const readers = platformReaders((file) => extractPdfText(file));

export function ChatPanel({ state, setState }: ChatPanelProps) {
  const online = state.runtime?.engineState === 'online';
  const { transcript, input, pending, sending } = state;
  const sendingNow = useRef(false);
  // Picks are handled one after another, each against the files the previous
  // one left pending.
  const pickQueue = useRef<Promise<void>>(Promise.resolve());
  const pendingNow = useRef<Attachment[]>(pending);
  pendingNow.current = pending;
  const transcriptEnd = useRef<HTMLDivElement>(null);

  useEffect(() => {
    transcriptEnd.current?.scrollIntoView?.({ block: 'end' });
  }, [transcript.length]);

  const blank = input.trim() === '' && pending.length === 0;

  const send = () => {
    const text = input.trim();
    if ((text === '' && pending.length === 0) || sending || sendingNow.current || !online) return;
    const message = userMessage(text, pending);
    const conversation = [...transcript, message];
    sendingNow.current = true;
    setState((s) => ({ ...s, transcript: conversation, input: '', pending: [], sending: true, message: null }));
    // The answer lands in App's state even if the tab was switched meanwhile.
    sendChat(state.runtime?.modelId ?? null, conversation)
      .then(
        (reply) => setState((s) => ({ ...s, transcript: [...s.transcript, { role: 'assistant', content: reply }] })),
        () => setState((s) => ({ ...s, message: '发送失败' })),
      )
      .finally(() => {
        sendingNow.current = false;
        setState((s) => ({ ...s, sending: false }));
      });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    // keyCode 229 marks keys that an input method is still composing.
    if (event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    send();
  };

  const onPick = (picker: HTMLInputElement) => {
    const files = [...(picker.files ?? [])];
    picker.value = '';
    if (files.length === 0) return;
    pickQueue.current = pickQueue.current.then(async () => {
      const result = await pickAttachments(files, pendingNow.current, readers);
      if ('error' in result) {
        setState((s) => ({ ...s, message: result.error }));
        return;
      }
      pendingNow.current = [...pendingNow.current, ...result.attachments];
      setState((s) => ({ ...s, pending: [...s.pending, ...result.attachments], message: null }));
    });
  };

  const remove = (attachment: Attachment) => {
    pendingNow.current = pendingNow.current.filter((a) => a !== attachment);
    setState((s) => ({ ...s, pending: s.pending.filter((a) => a !== attachment) }));
  };

  return (
    <section className="chat-panel" aria-label="本机模型聊天">
      <div className="chat-transcript" aria-live="polite">
        {transcript.length === 0 ? (
          <p className="chat-waiting">{online ? '输入消息即可开始聊天' : '推理引擎加载完成后即可开始聊天'}</p>
        ) : (
          transcript.map((message, index) => (
            <div key={index} className={`chat-message ${message.role}`}>
              <p className="chat-text">{message.content}</p>
              {message.attachments && message.attachments.length > 0 ? (
                <p className="chat-files">{message.attachments.join('、')}</p>
              ) : null}
            </div>
          ))
        )}
        <div ref={transcriptEnd} />
      </div>
      <form
        className="chat-composer"
        onSubmit={(event) => {
          event.preventDefault();
          send();
        }}
      >
        <textarea
          className="chat-input"
          aria-label="聊天消息"
          placeholder={sending ? '模型正在回复…' : '输入消息'}
          rows={3}
          maxLength={maxInputCharacters}
          disabled={!online || sending}
          value={input}
          onChange={(event) => {
            const value = event.target.value;
            setState((s) => ({ ...s, input: value }));
          }}
          onKeyDown={onKeyDown}
        />
        {pending.length > 0 ? (
          <ul className="chat-chips" aria-label="待发送文件">
            {pending.map((attachment, index) => (
              <li key={`${index}-${attachment.id}`} className="chat-chip">
                <span className="chip-name" title={attachment.name}>
                  {attachment.name}
                </span>
                <button
                  type="button"
                  className="chip-remove"
                  aria-label={`移除 ${attachment.name}`}
                  onClick={() => remove(attachment)}
                >
                  ×
                </button>
              </li>
            ))}
          </ul>
        ) : null}
        <div className="chat-actions">
          <label className={sending ? 'chat-picker disabled' : 'chat-picker'}>
            <input
              type="file"
              multiple
              accept={pickerFilter}
              disabled={sending}
              onChange={(event) => onPick(event.currentTarget)}
            />
            <span className="picker-plus" aria-hidden="true">
              ＋
            </span>
            上传文件
          </label>
          <span className="chat-hint">Enter 发送 · Shift+Enter 换行</span>
          <button
            type="submit"
            className="chat-send"
            aria-label={sending ? '模型正在回复' : '发送消息'}
            disabled={!online || sending || blank}
          >
            ↑
          </button>
        </div>
      </form>
    </section>
  );
}
