import type { InvokeFunction } from '../bridge';
import type { SetupStatus } from '../setup/status';

export type Handler = (args: Record<string, unknown> | undefined) => unknown;

// A stand-in for the host's bridge: answers from a table of handlers (a
// handler may return a promise or throw), records every call, and rejects an
// unknown command the way the host does.
export function fakeHost(handlers: Record<string, Handler>) {
  const calls: string[] = [];
  const invoke: InvokeFunction = (cmd, args) => {
    calls.push(cmd);
    const handler = handlers[cmd];
    if (handler === undefined) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(handler(args));
    } catch (error) {
      return Promise.reject(error);
    }
  };
  return { invoke, calls, count: (cmd: string) => calls.filter((c) => c === cmd).length };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (reason: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export function status(overrides: Partial<SetupStatus> = {}): SetupStatus {
  return {
    stage: 'idle',
    artifactLabel: null,
    completedBytes: 0,
    totalBytes: 0,
    bytesPerSecond: 0,
    estimatedSecondsRemaining: null,
    errorCode: null,
    message: '等待准备本地模型',
    canPause: false,
    canResume: false,
    canRetry: false,
    ...overrides,
  };
}

export const checkingStatus = status({ stage: 'checking', message: '正在检查本地资产和可用空间…' });

export const downloadingStatus = status({
  stage: 'downloadingModel',
  artifactLabel: 'model',
  completedBytes: 1536,
  totalBytes: 3072,
  bytesPerSecond: 1048576,
  estimatedSecondsRemaining: 90,
  message: '正在下载并保存到安全临时文件…',
  canPause: true,
});

export const pausedStatus = status({
  stage: 'paused',
  completedBytes: 1536,
  totalBytes: 3072,
  message: '下载已暂停，可继续断点下载。',
  canResume: true,
});

export const readyStatus = status({ stage: 'ready', message: '本地模型已就绪' });

// A local_runtime_status answer, online with metrics unless overridden.
export function runtimeAnswer(overrides: Record<string, unknown> = {}) {
  return {
    host: '127.0.0.1',
    port: 18081,
    engine: { state: 'online' },
    supervision: { state: 'managed' },
    modelId: 'tolmak3.8-27b',
    slots: { state: 'available', totalSlots: 4, processingSlots: 1 },
    promptThroughput: { state: 'unavailable' },
    generationThroughput: { state: 'available', tokensPerSecond: 12.345 },
    lastDiagnostic: null,
    ...overrides,
  };
}
