import { describe, expect, it } from 'vitest';
import { describeSetupCard, type SetupCardView } from './card';
import { localFailureStatus, readSetupStatus, type SetupStatus } from './status';
import { downloadingStatus, pausedStatus, status } from '../testing/fakeHost';

interface Case {
  name: string;
  status: SetupStatus | null;
  expected: Partial<SetupCardView>;
}

const half = { completedBytes: 512, totalBytes: 1024 };

const cases: Case[] = [
  {
    name: 'no status yet',
    status: null,
    expected: {
      message: '正在检查本机环境与已有文件',
      progressLabel: '正在准备本地模型',
      progress: null,
      metrics: null,
      buttons: [],
      busy: true,
    },
  },
  {
    name: 'a download in progress',
    status: downloadingStatus,
    expected: {
      message: '正在下载并保存到安全临时文件…',
      progressLabel: '正在下载并保存到安全临时文件…',
      progress: { percent: 50, valueNow: 50 },
      metrics: { bytes: '1.5 KB / 3.0 KB', rate: '1.0 MB/s', remaining: '剩余 2 分钟' },
      buttons: [{ action: 'pause', label: '暂停', primary: false }],
      busy: true,
    },
  },
  {
    name: 'the runtime download',
    status: status({ stage: 'downloadingRuntime', completedBytes: 1, totalBytes: 8 }),
    expected: { progress: { percent: 12.5, valueNow: 13 } },
  },
  {
    name: 'model verification',
    status: status({ stage: 'verifyingModel', completedBytes: 3, totalBytes: 4 }),
    expected: { progress: { percent: 75, valueNow: 75 } },
  },
  {
    name: 'runtime installation with a total: metrics but an indeterminate bar',
    status: status({ stage: 'installingRuntime', ...half }),
    expected: {
      progress: null,
      metrics: { bytes: '512 B / 1.0 KB', rate: '—', remaining: '剩余 计算中' },
    },
  },
  {
    name: 'a download without a total',
    status: status({ stage: 'downloadingModel', completedBytes: 100, totalBytes: 0 }),
    expected: { progress: null, metrics: null },
  },
  {
    name: 'a rate that is not finite',
    status: status({ stage: 'downloadingModel', ...half, bytesPerSecond: null }),
    expected: { metrics: { bytes: '512 B / 1.0 KB', rate: '—', remaining: '剩余 计算中' } },
  },
  {
    name: 'more bytes than the total',
    status: status({ stage: 'downloadingModel', completedBytes: 2048, totalBytes: 1024 }),
    expected: { progress: { percent: 100, valueNow: 100 } },
  },
  {
    name: 'paused',
    status: pausedStatus,
    expected: {
      message: '下载已暂停，可继续断点下载。',
      progress: null,
      buttons: [{ action: 'resume', label: '继续', primary: true }],
      busy: false,
    },
  },
  {
    name: 'the local failure status',
    status: localFailureStatus(),
    expected: {
      message: '无法启动安装流程',
      progress: null,
      metrics: null,
      buttons: [{ action: 'retry', label: '重试', primary: true }],
      busy: false,
    },
  },
  {
    name: 'idle',
    status: status(),
    expected: { message: '等待准备本地模型', buttons: [], busy: true },
  },
  {
    name: 'every flag set, in the order pause, resume, retry',
    status: status({ stage: 'failed', canPause: true, canResume: true, canRetry: true }),
    expected: {
      buttons: [
        { action: 'pause', label: '暂停', primary: false },
        { action: 'resume', label: '继续', primary: true },
        { action: 'retry', label: '重试', primary: true },
      ],
      busy: false,
    },
  },
];

describe('setup card', () => {
  it.each(cases)('$name', ({ status: given, expected }) => {
    expect(describeSetupCard(given)).toMatchObject(expected);
  });
});

describe('readSetupStatus', () => {
  it('treats missing or null numbers as 0 and keeps a null remaining time', () => {
    const read = readSetupStatus({
      stage: 'downloadingModel',
      message: 'm',
      completedBytes: null,
      canPause: true,
    });
    expect(read).toMatchObject({
      completedBytes: 0,
      totalBytes: 0,
      bytesPerSecond: null,
      estimatedSecondsRemaining: null,
      canPause: true,
      canResume: false,
    });
  });

  it.each([null, 'ready', 42, [], {}, { stage: 7 }])('refuses %j', (value) => {
    expect(readSetupStatus(value)).toBeNull();
  });
});
