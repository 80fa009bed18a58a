const byteUnits = ['B', 'KB', 'MB', 'GB'] as const;

export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  // Values below 1 have a negative logarithm: they stay in bytes.
  const index = Math.min(Math.max(0, Math.floor(Math.log(value) / Math.log(1024))), byteUnits.length - 1);
  const scaled = value / 1024 ** index;
  const digits = scaled >= 10 || index === 0 ? 0 : 1;
  return `${scaled.toFixed(digits)} ${byteUnits[index]}`;
}

export function formatRemainingTime(seconds: number | null): string {
  if (seconds === null || !Number.isFinite(seconds)) return '计算中';
  if (seconds < 60) return `${Math.max(1, Math.ceil(seconds))} 秒`;
  const minutes = Math.ceil(seconds / 60);
  if (minutes < 60) return `${minutes} 分钟`;
  return `${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分钟`;
}
