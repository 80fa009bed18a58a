// The setup status as the host reports it, read defensively: an answer that is
// not a status is treated like a failed call rather than rendered.

export type SetupStage =
  | 'idle'
  | 'checking'
  | 'downloadingRuntime'
  | 'installingRuntime'
  | 'downloadingModel'
  | 'verifyingModel'
  | 'installingModel'
  | 'ready'
  | 'paused'
  | 'failed';

export interface SetupStatus {
  // Kept as text: an unknown stage still shows the setup card.
  stage: string;
  artifactLabel: string | null;
  completedBytes: number;
  totalBytes: number;
  bytesPerSecond: number | null;
  estimatedSecondsRemaining: number | null;
  errorCode: string | null;
  message: string;
  canPause: boolean;
  canResume: boolean;
  canRetry: boolean;
}

function numberOrZero(value: unknown): number {
  return typeof value === 'number' ? value : 0;
}

function numberOrNull(value: unknown): number | null {
  return typeof value === 'number' ? value : null;
}

function textOrNull(value: unknown): string | null {
  return typeof value === 'string' ? value : null;
}

export function readSetupStatus(value: unknown): SetupStatus | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.stage !== 'string') return null;
  return {
    stage: record.stage,
    artifactLabel: textOrNull(record.artifactLabel),
    completedBytes: numberOrZero(record.completedBytes),
    totalBytes: numberOrZero(record.totalBytes),
    bytesPerSecond: numberOrNull(record.bytesPerSecond),
    estimatedSecondsRemaining: numberOrNull(record.estimatedSecondsRemaining),
    errorCode: textOrNull(record.errorCode),
    message: typeof record.message === 'string' ? record.message : '',
    canPause: record.canPause === true,
    canResume: record.canResume === true,
    canRetry: record.canRetry === true,
  };
}

// Shown in place of the status when a setup call fails.
export function localFailureStatus(): SetupStatus {
  return {
    stage: 'failed',
    artifactLabel: null,
    completedBytes: 0,
    totalBytes: 0,
    bytesPerSecond: 0,
    estimatedSecondsRemaining: null,
    errorCode: 'internal',
    message: '无法启动安装流程',
    canPause: false,
    canResume: false,
    canRetry: true,
  };
}
