import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import { checkingStatus, deferred, readyStatus, runtimeAnswer, type Handler } from '../testing/fakeHost';
import { advance, keyStore, renderMain } from '../testing/mainHost';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const nameField = () => screen.getByRole('textbox', { name: '密钥名称' }) as HTMLInputElement;
const messageLine = (container: HTMLElement) => container.querySelector('.message-line')?.textContent;
const rows = () =>
  [...document.querySelectorAll('.key-row')].map((row) => ({
    label: row.querySelector('.key-label')?.textContent,
    state: row.querySelector('.key-state')?.textContent,
    buttons: [...row.querySelectorAll('button')].map((b) => b.textContent),
  }));
const rowButton = (label: string, button: string) => {
  const row = [...document.querySelectorAll<HTMLElement>('.key-row')].find(
    (r) => r.querySelector('.key-label')?.textContent === label,
  );
  return within(row!).getByRole('button', { name: button });
};
const offline = () => runtimeAnswer({ engine: { state: 'offline' }, supervision: { state: 'starting' } });

// Runs `count` runtime polls, one second each, letting the screen render
// between them.
async function polls(count: number) {
  for (let i = 0; i < count; i += 1) await advance(1000);
}

// Answers in turn, repeating the last; a function is called for its answer.
function sequence(...values: unknown[]): Handler {
  return (args) => {
    const next = values.length > 1 ? values.shift() : values[0];
    return typeof next === 'function' ? (next as Handler)(args) : next;
  };
}

describe('key labels', () => {
  it('offers API Key 1 and shows an empty list when there are no keys', async () => {
    renderMain();
    await advance();
    expect(nameField().value).toBe('API Key 1');
    expect(screen.getByRole('region', { name: 'API Key 管理' }).textContent).toContain('已创建的 Key0 个还没有 API Key');
  });

  it('offers the next free label once the configuration has loaded', async () => {
    renderMain({}, keyStore([{ label: 'API Key 1' }, { label: 'api key 2 ' }]));
    await advance();
    expect(nameField().value).toBe('API Key 3');
    expect(screen.getByText('2 个')).toBeTruthy();
  });

  it('keeps a name typed before the configuration arrives', async () => {
    const load = deferred();
    renderMain({ get_local_configuration: () => load.promise });
    await advance();
    fireEvent.change(nameField(), { target: { value: '我的脚本' } });
    load.resolve({ connections: [], apiKeys: [] });
    await advance();
    expect(nameField().value).toBe('我的脚本');
  });

  it('refuses a duplicate label without calling a command, keeping the field', async () => {
    const { host, container } = renderMain({}, keyStore([{ label: 'API Key 1' }]));
    await advance();
    fireEvent.change(nameField(), { target: { value: ' API KEY 1 ' } });
    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    await advance();
    expect(messageLine(container)).toBe('密钥名称已存在，请使用其他名称');
    expect(host.count('generate_local_api_key')).toBe(0);
    expect(nameField().value).toBe(' API KEY 1 ');
    expect(screen.getByRole('button', { name: '生成密钥' }).hasAttribute('disabled')).toBe(false);
  });

  it('generates with the trimmed label, or the next free one when the field is empty', async () => {
    const seen: unknown[] = [];
    const store = keyStore();
    const generate = store.handlers.generate_local_api_key!;
    const { container } = renderMain({
      generate_local_api_key: (args) => {
        seen.push(args);
        return generate(args);
      },
    }, store);
    await advance();
    fireEvent.change(nameField(), { target: { value: '  Claude Code  ' } });
    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    await advance();
    expect(messageLine(container)).toBe('密钥已生成');
    expect(nameField().value).toBe('API Key 1');

    fireEvent.change(nameField(), { target: { value: '   ' } });
    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    await advance();
    expect(seen).toEqual([{ label: 'Claude Code' }, { label: 'API Key 1' }]);
    expect(rows().map((r) => r.label)).toEqual(['Claude Code', 'API Key 1']);
    expect(nameField().value).toBe('API Key 2');
  });

  it.each([
    ['密钥名称已存在，请使用其他名称。', '密钥名称已存在，请使用其他名称'],
    ['API Key 标签无效，或当前用户的 DPAPI 无法保护该密钥。', '生成失败'],
    ['您的电脑无法运行该软件', '生成失败'],
  ])('shows the failure of a generation answered %s', async (error, shown) => {
    const store = keyStore();
    store.fail.generate_local_api_key = error;
    const { container } = renderMain({}, store);
    await advance();
    fireEvent.change(nameField(), { target: { value: 'mine' } });
    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    expect(screen.getByRole('button', { name: '正在生成…' }).hasAttribute('disabled')).toBe(true);
    await advance();
    expect(messageLine(container)).toBe(shown);
    expect(nameField().value).toBe('mine');
    expect(screen.getByRole('button', { name: '生成密钥' }).hasAttribute('disabled')).toBe(false);
  });
});

describe('key rows', () => {
  it('shows each key state with its buttons', async () => {
    renderMain(
      {},
      keyStore([
        { label: 'usable' },
        { label: 'disabled', enabled: false },
        { label: 'revoked', enabled: false, revokedAt: '1700000000' },
        { label: 'revoked but enabled', revokedAt: '1700000000' },
      ]),
    );
    await advance();
    expect(rows()).toEqual([
      { label: 'usable', state: '已启用', buttons: ['复制密钥', '停用', '删除'] },
      { label: 'disabled', state: '已停用', buttons: ['启用', '删除'] },
      { label: 'revoked', state: '已停用', buttons: ['删除'] },
      { label: 'revoked but enabled', state: '已停用', buttons: ['删除'] },
    ]);
  });

  it.each([
    { button: '复制密钥', command: 'copy_local_api_key_bundle', success: '密钥配置已复制', failure: '复制失败', after: ['复制密钥', '停用', '删除'] },
    { button: '停用', command: 'set_local_api_key_enabled', success: '', failure: '操作失败', after: ['启用', '删除'] },
    { button: '删除', command: 'delete_local_api_key', success: '', failure: '删除失败', after: null },
  ])('$button: its message and its answer', async ({ button, command, success, failure, after }) => {
    const store = keyStore([{ label: 'k' }]);
    store.fail[command] = '无法安全读取或保存本地配置。';
    const { container, host } = renderMain({}, store);
    await advance();
    fireEvent.click(rowButton('k', button));
    await advance();
    expect(messageLine(container)).toBe(failure);
    expect(rows()[0]?.buttons).toEqual(['复制密钥', '停用', '删除']);

    fireEvent.click(rowButton('k', button));
    await advance();
    expect(messageLine(container)).toBe(success);
    expect(rows()[0]?.buttons ?? null).toEqual(after);
    expect(host.count(command)).toBe(2);
  });

  it('enables a disabled key', async () => {
    const { host } = renderMain({}, keyStore([{ label: 'k', enabled: false }]));
    await advance();
    fireEvent.click(rowButton('k', '启用'));
    await advance();
    expect(rows()[0]).toEqual({ label: 'k', state: '已启用', buttons: ['复制密钥', '停用', '删除'] });
    expect(host.count('set_local_api_key_enabled')).toBe(1);
  });
});

describe('automatic gateway start', () => {
  it('starts once when the engine turns online with a usable key, not per poll', async () => {
    const { host } = renderMain(
      { local_runtime_status: sequence(offline(), offline(), runtimeAnswer()) },
      keyStore([{ label: 'k' }]),
    );
    await advance();
    await polls(1);
    expect(host.count('start_authenticated_local_gateway')).toBe(0);
    await polls(1);
    expect(host.count('start_authenticated_local_gateway')).toBe(1);
    await polls(5);
    expect(host.count('local_runtime_status')).toBe(8);
    expect(host.count('start_authenticated_local_gateway')).toBe(1);
  });

  it('makes no start without a usable key, nor again after the engine came back', async () => {
    const { host } = renderMain(
      { local_runtime_status: sequence(runtimeAnswer(), offline(), runtimeAnswer()) },
      keyStore([{ label: 'off', enabled: false }]),
    );
    await advance();
    await polls(3);
    expect(host.count('start_authenticated_local_gateway')).toBe(0);

    fireEvent.click(rowButton('off', '启用'));
    await advance();
    // The key command's own request; the automatic one may ask as well when
    // the key list is shown before that request has succeeded.
    const starts = host.count('start_authenticated_local_gateway');
    expect(starts).toBeGreaterThanOrEqual(1);
    await polls(3);
    expect(host.count('start_authenticated_local_gateway')).toBe(starts);
  });

  it('asks again through a second key, clears the flag with the last usable key, and stops nothing', async () => {
    const { host } = renderMain({}, keyStore([{ label: 'first' }]));
    await advance();
    expect(host.count('start_authenticated_local_gateway')).toBe(1);

    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    await advance();
    expect(host.count('start_authenticated_local_gateway')).toBe(2);

    // Deleting one of two usable keys asks again; disabling the last one
    // clears the flag and asks for nothing.
    fireEvent.click(rowButton('first', '删除'));
    await advance();
    expect(host.count('start_authenticated_local_gateway')).toBe(3);
    fireEvent.click(rowButton('API Key 1', '停用'));
    await advance();
    await polls(3);
    expect(host.count('start_authenticated_local_gateway')).toBe(3);
    expect(host.calls.filter((c) => c.includes('gateway'))).toEqual(Array(3).fill('start_authenticated_local_gateway'));

    // The flag is clear again: the next usable key starts the gateway anew.
    fireEvent.click(rowButton('API Key 1', '启用'));
    await advance();
    expect(host.count('start_authenticated_local_gateway')).toBeGreaterThan(3);
  });

  it('tries a failed start again at the next change, and drops a late answer', async () => {
    const late = deferred();
    const starts = sequence(() => Promise.reject('无法读取本地网关状态。'), () => late.promise, { status: 'running' });
    const { host } = renderMain(
      {
        local_runtime_status: sequence(runtimeAnswer(), runtimeAnswer(), offline(), runtimeAnswer(), offline(), runtimeAnswer()),
        start_authenticated_local_gateway: starts,
      },
      keyStore([{ label: 'k' }]),
    );
    await advance();
    await polls(1); // still online: no new try
    expect(host.count('start_authenticated_local_gateway')).toBe(1);
    await polls(1); // offline
    await polls(1); // online: second try, left waiting
    expect(host.count('start_authenticated_local_gateway')).toBe(2);
    await polls(1); // offline before the answer
    late.resolve({ status: 'running' });
    await polls(1); // online: the late success did not count
    expect(host.count('start_authenticated_local_gateway')).toBe(3);
    await polls(3);
    expect(host.count('start_authenticated_local_gateway')).toBe(3);
  });

  it('reports a generated key although the gateway start inside fails', async () => {
    const { container } = renderMain({ start_authenticated_local_gateway: () => Promise.reject('网关启动失败') });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: '生成密钥' }));
    await advance();
    expect(messageLine(container)).toBe('密钥已生成');
    expect(rows().map((r) => r.label)).toEqual(['API Key 1']);
    expect(nameField().value).toBe('API Key 2');
  });
});

describe('configuration load', () => {
  it('shows the text of a rejected load and an empty list; it is not retried meanwhile', async () => {
    const store = keyStore([{ label: 'k' }]);
    store.fail.get_local_configuration = '无法安全读取或保存本地配置。';
    const { container, host } = renderMain({}, store);
    await advance(3000);
    expect(messageLine(container)).toBe('无法安全读取或保存本地配置。');
    expect(screen.getByText('还没有 API Key')).toBeTruthy();
    expect(host.count('get_local_configuration')).toBe(1);
    expect(host.count('start_authenticated_local_gateway')).toBe(0);
  });
});

describe('engine status', () => {
  it.each([
    { name: 'online', answer: () => runtimeAnswer(), label: '可用', loading: false },
    { name: 'loading', answer: offline, label: '加载中', loading: true },
    { name: 'a failed call', answer: () => Promise.reject('boom'), label: '不可用', loading: false },
  ])('$name', async ({ answer, label, loading }) => {
    renderMain({ local_runtime_status: answer });
    await advance();
    const summary = screen.getByLabelText(`推理服务${label}，悬停或展开查看详情`);
    expect(summary.textContent).toBe(label);
    expect(screen.queryByRole('progressbar', { name: '模型正在加载' }) !== null).toBe(loading);
  });

  it('shows the popover rows, the diagnostic only while offline', async () => {
    renderMain({
      local_runtime_status: () =>
        runtimeAnswer({ engine: { state: 'offline' }, lastDiagnostic: '<b>显存不足</b>' }),
    });
    await advance();
    const rowsShown = [...screen.getByRole('status').querySelectorAll('.popover-row')].map((r) => r.textContent);
    expect(rowsShown).toEqual(['模型tolmak3.8-27b', '推理任务1 / 4', '最近 tok/s12.3', '最近错误<b>显存不足</b>']);
    expect(screen.getByRole('status').querySelector('b')).toBeNull();
  });

  it('polls 1 s after each answer, one call at a time, until the main screen goes', async () => {
    const slow = deferred();
    const { host } = renderMain({
      setup_status: sequence(readyStatus, ...Array(12).fill(readyStatus), checkingStatus),
      local_runtime_status: sequence(runtimeAnswer(), () => slow.promise, runtimeAnswer()),
    });
    await advance();
    expect(host.count('local_runtime_status')).toBe(1);
    await advance(999);
    expect(host.count('local_runtime_status')).toBe(1);
    await advance(1);
    expect(host.count('local_runtime_status')).toBe(2);
    await advance(3000);
    expect(host.count('local_runtime_status')).toBe(2);
    slow.resolve(runtimeAnswer());
    await advance(1000);
    expect(host.count('local_runtime_status')).toBe(3);
    // The setup stage leaves ready: the main screen and its polling stop.
    await advance(3000);
    const polls = host.count('local_runtime_status');
    expect(document.querySelector('.setup-card')).not.toBeNull();
    await advance(5000);
    expect(host.count('local_runtime_status')).toBe(polls);
  });
});

describe('main screen frame', () => {
  it('switches tabs keeping the name field', async () => {
    renderMain();
    await advance();
    const tabs = screen.getByRole('tablist', { name: '功能标签' });
    expect(within(tabs).getAllByRole('tab').map((t) => [t.textContent, t.getAttribute('aria-selected')])).toEqual([
      ['API Key', 'true'],
      ['模型聊天', 'false'],
    ]);
    fireEvent.change(nameField(), { target: { value: 'kept' } });
    fireEvent.click(screen.getByRole('tab', { name: '模型聊天' }));
    expect(screen.getByRole('region', { name: '本机模型聊天' })).toBeTruthy();
    expect(screen.queryByRole('region', { name: 'API Key 管理' })).toBeNull();
    fireEvent.click(screen.getByRole('tab', { name: 'API Key' }));
    expect(nameField().value).toBe('kept');
  });
});
