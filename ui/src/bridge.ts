// The command bridge: the native host puts a global `invoke(cmd, args)` on the
// page; it resolves with the command's JSON result and rejects with the plain
// error text.

export type InvokeFunction = (
  cmd: string,
  args?: Record<string, unknown>,
  options?: unknown,
) => Promise<unknown>;

declare global {
  // Installed by the host before any of our scripts run.
  var invoke: InvokeFunction | undefined;
}

export interface Commands {
  machineCompatibility(): Promise<unknown>;
  setupStatus(): Promise<unknown>;
  setupStart(): Promise<unknown>;
  setupPause(): Promise<unknown>;
  setupResume(): Promise<unknown>;
  setupRetry(): Promise<unknown>;
  localRuntimeStatus(): Promise<unknown>;
  getLocalConfiguration(): Promise<unknown>;
  startAuthenticatedLocalGateway(): Promise<unknown>;
  generateLocalApiKey(label: string): Promise<unknown>;
  setLocalApiKeyEnabled(id: string, enabled: boolean): Promise<unknown>;
  deleteLocalApiKey(id: string): Promise<unknown>;
  copyLocalApiKeyBundle(id: string): Promise<unknown>;
}

// Looks the bridge up at call time; a missing bridge or one that throws
// becomes a rejected call, never an exception during rendering. The bare name
// also finds a bridge declared with `const`/`let`, which is no property of
// the global object.
export const hostInvoke: InvokeFunction = (cmd, args, options) => {
  try {
    const bridge = typeof invoke === 'undefined' ? undefined : invoke;
    if (typeof bridge !== 'function') {
      return Promise.reject(new Error('command bridge is not available'));
    }
    return Promise.resolve(bridge(cmd, args, options));
  } catch (error) {
    return Promise.reject(error);
  }
};

export function createCommands(invoke: InvokeFunction): Commands {
  return {
    machineCompatibility: () => invoke('machine_compatibility', {}),
    setupStatus: () => invoke('setup_status', {}),
    setupStart: () => invoke('setup_start', {}),
    setupPause: () => invoke('setup_pause', {}),
    setupResume: () => invoke('setup_resume', {}),
    setupRetry: () => invoke('setup_retry', {}),
    localRuntimeStatus: () => invoke('local_runtime_status', {}),
    getLocalConfiguration: () => invoke('get_local_configuration', {}),
    startAuthenticatedLocalGateway: () => invoke('start_authenticated_local_gateway', {}),
    generateLocalApiKey: (label) => invoke('generate_local_api_key', { label }),
    setLocalApiKeyEnabled: (id, enabled) => invoke('set_local_api_key_enabled', { id, enabled }),
    deleteLocalApiKey: (id) => invoke('delete_local_api_key', { id }),
    copyLocalApiKeyBundle: (id) => invoke('copy_local_api_key_bundle', { id }),
  };
}

// The text of a rejected call: the host rejects with a string, anything else
// is reduced to its message.
export function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export const hostCommands: Commands = createCommands(hostInvoke);
