import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './App';
import { createCommands } from './bridge';
import { StartupErrorBoundary } from './StartupErrorBoundary';
import {
  checkingStatus,
  deferred,
  downloadingStatus,
  fakeHost,
  pausedStatus,
  readyStatus,
  status,
  type Handler,
} from './testing/fakeHost';

const compatible: Handler = () => ({ state: 'compatible' });

function renderApp(handlers: Record<string, Handler>) {
  const host = fakeHost(handlers);
  const view = render(<App commands={createCommands(host.invoke)} />);
  return { host, ...view };
}

// Lets pending answers land and runs the timers due within `ms`.
async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// Answers the queued values in turn, repeating the last one; a function is
// called for its answer (so a rejection is only made when it is due).
function sequence(...values: unknown[]): Handler {
  return (args) => {
    const next = values.length > 1 ? values.shift() : values[0];
    return typeof next === 'function' ? (next as Handler)(args) : next;
  };
}

const unavailable = () => Promise.reject('setup is not available yet');

const setupCommands = ['setup_status', 'setup_start', 'setup_pause', 'setup_resume', 'setup_retry'];

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('lock screen', () => {
  it.each<[string, Handler]>([
    ['reported incompatible', () => ({ state: 'incompatible' })],
    ['rejected', () => Promise.reject('internal error')],
    ['answered without a state', () => null],
  ])('shows only the refusal when the compatibility check is %s', async (_name, answer) => {
    const all = Object.fromEntries(setupCommands.map((c) => [c, () => checkingStatus]));
    const { host, container } = renderApp({ ...all, machine_compatibility: answer });
    await advance(5000);

    const lock = container.querySelector('.compatibility-lock');
    expect(lock?.getAttribute('aria-busy')).toBe('false');
    expect(screen.getByRole('heading').textContent).toBe('您的电脑无法运行该软件');
    expect(container.textContent).toBe('您的电脑无法运行该软件');
    expect(host.calls).toEqual(['machine_compatibility']);
  });

  it('is empty and busy while the check runs', async () => {
    const pending = deferred();
    const { host, container } = renderApp({ machine_compatibility: () => pending.promise });
    await advance(2000);
    const lock = container.querySelector('.compatibility-lock');
    expect(lock?.getAttribute('aria-busy')).toBe('true');
    expect(lock?.textContent).toBe('');
    expect(host.calls).toEqual(['machine_compatibility']);
  });

  it('stays empty for a state it does not know, calling no setup command', async () => {
    const { host, container } = renderApp({
      machine_compatibility: () => ({ state: 'unknown' }),
      setup_status: () => checkingStatus,
    });
    await advance(2000);
    expect(container.querySelector('.compatibility-lock')?.textContent).toBe('');
    expect(host.calls).toEqual(['machine_compatibility']);
  });
});

describe('setup screen', () => {
  it('shows the placeholder text before the first status arrives', async () => {
    const pending = deferred();
    const { container } = renderApp({
      machine_compatibility: compatible,
      setup_status: () => pending.promise,
    });
    await advance();
    expect(container.querySelector('.setup-message')?.textContent).toBe('正在检查本机环境与已有文件');
    expect(screen.getByRole('progressbar').getAttribute('aria-label')).toBe('正在准备本地模型');
    expect(container.querySelector('.setup-screen')?.getAttribute('aria-busy')).toBe('true');
  });

  it('starts setup once on first run and shows its status without waiting for a poll', async () => {
    const { host, container } = renderApp({
      machine_compatibility: compatible,
      setup_status: sequence(status(), status(), checkingStatus),
      setup_start: () => checkingStatus,
    });
    await advance();
    expect(host.calls).toEqual(['machine_compatibility', 'setup_status', 'setup_start']);
    expect(container.querySelector('.setup-message')?.textContent).toBe('正在检查本地资产和可用空间…');

    // A later idle answer is shown as it is, with no button and no second start.
    await advance(500);
    expect(container.querySelector('.setup-message')?.textContent).toBe('等待准备本地模型');
    expect(screen.queryAllByRole('button')).toHaveLength(0);
    expect(container.querySelector('.setup-actions')).toBeNull();
    await advance(1000);
    expect(host.count('setup_start')).toBe(1);
  });

  it('shows the progress of a running download with its metrics', async () => {
    const { host, container } = renderApp({
      machine_compatibility: compatible,
      setup_status: () => downloadingStatus,
    });
    await advance();
    const bar = screen.getByRole('progressbar');
    expect(bar.getAttribute('aria-valuenow')).toBe('50');
    expect(bar.getAttribute('aria-label')).toBe('正在下载并保存到安全临时文件…');
    expect(bar.classList.contains('indeterminate')).toBe(false);
    const cells = [...container.querySelectorAll('.setup-metrics > span')].map((c) => c.textContent);
    expect(cells).toEqual(['1.5 KB / 3.0 KB', '1.0 MB/s', '剩余 2 分钟']);
    expect(host.count('setup_start')).toBe(0);
  });

  it('shows a sensible failure while the setup commands answer an error, and recovers', async () => {
    const { host, container } = renderApp({
      machine_compatibility: compatible,
      setup_status: sequence(unavailable, unavailable, status()),
      setup_retry: unavailable,
      setup_start: () => checkingStatus,
    });
    await advance();
    expect(container.querySelector('.setup-message')?.textContent).toBe('无法启动安装流程');
    expect(container.querySelector('.setup-screen')?.getAttribute('aria-busy')).toBe('false');

    // A failing retry changes nothing.
    fireEvent.click(screen.getByRole('button', { name: '重试' }));
    await advance();
    expect(host.count('setup_retry')).toBe(1);
    expect(container.querySelector('.setup-message')?.textContent).toBe('无法启动安装流程');

    // Once setup answers, the automatic start is still made.
    await advance(500);
    await advance(500);
    expect(host.count('setup_start')).toBe(1);
    expect(container.querySelector('.setup-message')?.textContent).toBe('正在检查本地资产和可用空间…');
  });

  it.each([
    {
      shown: downloadingStatus,
      buttons: ['暂停'],
      command: 'setup_pause',
      answer: { ...downloadingStatus, canPause: false, message: '正在安全暂停下载…' },
    },
    { shown: pausedStatus, buttons: ['继续'], command: 'setup_resume', answer: checkingStatus },
    {
      shown: status({ stage: 'failed', message: '下载失败', canRetry: true }),
      buttons: ['重试'],
      command: 'setup_retry',
      answer: checkingStatus,
    },
  ])('$command: offered by its flag, its answer shown at once', async ({ shown, buttons, command, answer }) => {
    const { host, container } = renderApp({
      machine_compatibility: compatible,
      setup_status: () => shown,
      [command]: () => answer,
    });
    await advance();
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(buttons);

    fireEvent.click(screen.getByRole('button', { name: buttons[0] }));
    await advance();
    expect(host.count(command)).toBe(1);
    expect(container.querySelector('.setup-message')?.textContent).toBe(answer.message);
    // The next poll takes over again.
    await advance(500);
    expect(container.querySelector('.setup-message')?.textContent).toBe(shown.message);
  });

  it('leaves the card alone when a button call fails', async () => {
    const { container } = renderApp({
      machine_compatibility: compatible,
      setup_status: () => downloadingStatus,
      setup_pause: () => Promise.reject('boom'),
    });
    await advance();
    fireEvent.click(screen.getByRole('button', { name: '暂停' }));
    await advance();
    expect(container.querySelector('.setup-message')?.textContent).toBe(downloadingStatus.message);
    expect(container.querySelector('.startup-error')).toBeNull();
  });
});

describe('after setup', () => {
  it('switches to the main screen on ready and goes on polling; a later stage brings setup back', async () => {
    const { host, container } = renderApp({
      machine_compatibility: compatible,
      setup_status: sequence(readyStatus, readyStatus, checkingStatus),
    });
    await advance();
    expect(screen.getByRole('main', { name: '朔禾本地模型中台' })).toBeTruthy();
    expect(container.querySelector('.setup-card')).toBeNull();
    await advance(500);
    expect(host.count('setup_status')).toBe(2);
    await advance(500);
    expect(container.querySelector('.setup-card')).not.toBeNull();
  });

  it('stops polling when the interface goes away', async () => {
    const { host, unmount } = renderApp({
      machine_compatibility: compatible,
      setup_status: () => checkingStatus,
    });
    await advance();
    unmount();
    await advance(5000);
    expect(host.count('setup_status')).toBe(1);
  });
});

describe('StartupErrorBoundary', () => {
  it('replaces the interface with the error card when rendering fails', () => {
    const Broken = () => {
      throw new Error('render failure');
    };
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <StartupErrorBoundary>
        <Broken />
      </StartupErrorBoundary>,
    );
    const card = screen.getByRole('alert');
    expect(card.className).toBe('quick-card startup-error');
    expect(card.textContent).toBe('朔禾本地模型中台界面未加载请从托盘退出后重新打开客户端。');
  });
});
