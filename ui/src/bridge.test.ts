import { afterEach, describe, expect, it } from 'vitest';
import { createCommands, hostInvoke } from './bridge';

describe('command bridge', () => {
  afterEach(() => {
    globalThis.invoke = undefined;
  });

  it('calls the host under the command names with their arguments', async () => {
    const seen: [string, unknown][] = [];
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
    await commands.localRuntimeStatus();
    await commands.getLocalConfiguration();
    await commands.startAuthenticatedLocalGateway();
    await commands.generateLocalApiKey('API Key 2');
    await commands.setLocalApiKeyEnabled('key-1', false);
    await commands.deleteLocalApiKey('key-2');
    await commands.copyLocalApiKeyBundle('key-3');
    expect(seen).toEqual([
      ['machine_compatibility', {}],
      ['setup_status', {}],
      ['setup_start', {}],
      ['setup_pause', {}],
      ['setup_resume', {}],
      ['setup_retry', {}],
      ['local_runtime_status', {}],
      ['get_local_configuration', {}],
      ['start_authenticated_local_gateway', {}],
      ['generate_local_api_key', { label: 'API Key 2' }],
      ['set_local_api_key_enabled', { id: 'key-1', enabled: false }],
      ['delete_local_api_key', { id: 'key-2' }],
      ['copy_local_api_key_bundle', { id: 'key-3' }],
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
