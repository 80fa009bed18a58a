import { afterEach, describe, expect, it } from 'vitest';
import { createCommands, hostInvoke } from './bridge';

describe('command bridge', () => {
  afterEach(() => {
    globalThis.invoke = undefined;
  });

  it('calls the host under the command names', async () => {
    const seen: unknown[] = [];
    globalThis.invoke = (cmd, args) => {
      seen.push([cmd, args]);
      return Promise.resolve({ state: 'compatible' });
    };
    const commands = createCommands(hostInvoke);
    await expect(commands.machineCompatibility()).resolves.toEqual({ state: 'compatible' });
    await commands.setupStatus();
    await commands.setupStart();
    await commands.setupPause();
    await commands.setupResume();
    await commands.setupRetry();
    expect(seen.map((s) => (s as [string])[0])).toEqual([
      'machine_compatibility',
      'setup_status',
      'setup_start',
      'setup_pause',
      'setup_resume',
      'setup_retry',
    ]);
  });

  it('passes the host error text through as the rejection', async () => {
    globalThis.invoke = () => Promise.reject('您的电脑无法运行该软件');
    await expect(createCommands(hostInvoke).setupStart()).rejects.toBe('您的电脑无法运行该软件');
  });

  it('turns a missing or throwing bridge into a rejected call', async () => {
    await expect(hostInvoke('setup_status')).rejects.toBeInstanceOf(Error);
    globalThis.invoke = () => {
      throw new Error('bridge broke');
    };
    await expect(hostInvoke('setup_status')).rejects.toThrow('bridge broke');
  });
});
