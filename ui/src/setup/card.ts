import { formatBytes, formatRemainingTime } from './format';
import type { SetupStatus } from './status';

export type SetupAction = 'pause' | 'resume' | 'retry';

export interface SetupButton {
  action: SetupAction;
  label: string;
  primary: boolean;
}

export interface SetupMetrics {
  bytes: string;
  rate: string;
  remaining: string;
}

// What the setup card shows for one status (or for none yet).
export interface SetupCardView {
  message: string;
  progressLabel: string;
  // Present only for a determinate bar: the fill width and the announced value.
  progress: { percent: number; valueNow: number } | null;
  metrics: SetupMetrics | null;
  buttons: SetupButton[];
  busy: boolean;
}

const determinateStages = new Set(['downloadingRuntime', 'downloadingModel', 'verifyingModel']);

export function progressPercent(status: SetupStatus | null): number | null {
  if (status === null || !(status.totalBytes > 0)) return null;
  const percent = (status.completedBytes / status.totalBytes) * 100;
  return Math.min(100, Math.max(0, percent));
}

export function describeSetupCard(status: SetupStatus | null): SetupCardView {
  const percent = progressPercent(status);
  const determinate = status !== null && percent !== null && determinateStages.has(status.stage);
  const buttons: SetupButton[] = [];
  if (status?.canPause) buttons.push({ action: 'pause', label: '暂停', primary: false });
  if (status?.canResume) buttons.push({ action: 'resume', label: '继续', primary: true });
  if (status?.canRetry) buttons.push({ action: 'retry', label: '重试', primary: true });

  return {
    message: status ? status.message : '正在检查本机环境与已有文件',
    progressLabel: status ? status.message : '正在准备本地模型',
    progress: determinate && percent !== null ? { percent, valueNow: Math.round(percent) } : null,
    metrics:
      status !== null && status.totalBytes > 0
        ? {
            bytes: `${formatBytes(status.completedBytes)} / ${formatBytes(status.totalBytes)}`,
            rate:
              status.bytesPerSecond !== null && status.bytesPerSecond > 0
                ? `${formatBytes(status.bytesPerSecond)}/s`
                : '—',
            remaining: `剩余 ${formatRemainingTime(status.estimatedSecondsRemaining)}`,
          }
        : null,
    buttons,
    busy: status === null || (status.stage !== 'failed' && status.stage !== 'paused'),
  };
}
