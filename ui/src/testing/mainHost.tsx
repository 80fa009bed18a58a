import { act, render } from '@testing-library/react';
import { vi } from 'vitest';
import { App } from '../App';
import { createCommands } from '../bridge';
import type { ApiKeySummary } from '../main/keys';
import { fakeHost, readyStatus, runtimeAnswer, type Handler } from './fakeHost';

// Lets pending answers land and runs the timers due within `ms`.
export async function advance(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

// The key commands over an in-memory list, answering snapshots as the host
// does; `fail` makes the named command reject with the given text once.
export function keyStore(initial: Partial<ApiKeySummary>[] = []) {
  let next = initial.length + 1;
  const keys: ApiKeySummary[] = initial.map((k, i) => ({
    id: `key-${i + 1}`,
    label: `API Key ${i + 1}`,
    enabled: true,
    revokedAt: null,
    ...k,
  }));
  const fail: Record<string, string> = {};
  const snapshot = () => ({ connections: [], apiKeys: keys.map((k) => ({ ...k, lastUsedAt: null })) });
  const guarded = (name: string, body: (args: Record<string, unknown>) => unknown): Handler => (args) => {
    const text = fail[name];
    if (text !== undefined) {
      delete fail[name];
      return Promise.reject(text);
    }
    return body(args ?? {});
  };
  const find = (id: unknown) => {
    const key = keys.find((k) => k.id === id);
    if (!key) throw 'API Key 不存在、已撤销或状态变更无效。';
    return key;
  };
  const handlers: Record<string, Handler> = {
    get_local_configuration: guarded('get_local_configuration', snapshot),
    generate_local_api_key: guarded('generate_local_api_key', ({ label }) => {
      keys.push({ id: `key-${next++}`, label: String(label), enabled: true, revokedAt: null });
      return snapshot();
    }),
    set_local_api_key_enabled: guarded('set_local_api_key_enabled', ({ id, enabled }) => {
      find(id).enabled = enabled === true;
      return snapshot();
    }),
    delete_local_api_key: guarded('delete_local_api_key', ({ id }) => {
      keys.splice(keys.indexOf(find(id)), 1);
      return snapshot();
    }),
    copy_local_api_key_bundle: guarded('copy_local_api_key_bundle', ({ id }) => {
      find(id);
      return null;
    }),
  };
  return { keys, fail, handlers };
}

// App brought to its main screen: compatible, setup ready, the runtime online
// unless overridden, the given key store and any further handlers.
export function renderMain(handlers: Record<string, Handler> = {}, store = keyStore()) {
  const host = fakeHost({
    machine_compatibility: () => ({ state: 'compatible' }),
    setup_status: () => readyStatus,
    local_runtime_status: () => runtimeAnswer(),
    start_authenticated_local_gateway: () => ({ status: 'running' }),
    ...store.handlers,
    ...handlers,
  });
  const view = render(<App commands={createCommands(host.invoke)} />);
  return { host, store, ...view };
}
