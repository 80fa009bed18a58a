// The local runtime's status as the main screen reads it, and what the engine
// indicator and its popover show for it.

export type ThroughputStatus =
  | { state: 'available'; tokensPerSecond: number }
  | { state: string };

export interface RuntimeStatus {
  engineState: string | null;
  supervisionState: string | null;
  modelId: string | null;
  slots: { processing: number; total: number } | null;
  generationThroughput: ThroughputStatus | null;
  lastDiagnostic: string | null;
}

function objectOrNull(value: unknown): Record<string, unknown> | null {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
    ? (value as Record<string, unknown>)
    : null;
}

function stateOf(value: unknown): string | null {
  const state = objectOrNull(value)?.state;
  return typeof state === 'string' ? state : null;
}

function readSlots(value: unknown): RuntimeStatus['slots'] {
  const slots = objectOrNull(value);
  if (slots?.state !== 'available') return null;
  const { processingSlots, totalSlots } = slots;
  if (typeof processingSlots !== 'number' || typeof totalSlots !== 'number') return null;
  return { processing: processingSlots, total: totalSlots };
}

function readThroughput(value: unknown): ThroughputStatus | null {
  const throughput = objectOrNull(value);
  const state = stateOf(throughput);
  if (throughput === null || state === null) return null;
  if (state === 'available') {
    const rate = throughput.tokensPerSecond;
    return typeof rate === 'number' ? { state, tokensPerSecond: rate } : { state: 'unavailable' };
  }
  return { state };
}

// Null for an answer that is not a status object (handled like a failed call).
export function readRuntimeStatus(value: unknown): RuntimeStatus | null {
  const record = objectOrNull(value);
  if (record === null) return null;
  return {
    engineState: stateOf(record.engine),
    supervisionState: stateOf(record.supervision),
    modelId: typeof record.modelId === 'string' ? record.modelId : null,
    slots: readSlots(record.slots),
    generationThroughput: readThroughput(record.generationThroughput),
    lastDiagnostic: typeof record.lastDiagnostic === 'string' ? record.lastDiagnostic : null,
  };
}

export type EngineIndicator = 'available' | 'loading' | 'unavailable';

export const indicatorLabels: Record<EngineIndicator, string> = {
  available: '可用',
  loading: '加载中',
  unavailable: '不可用',
};

export function engineIndicator(status: RuntimeStatus | null, statusFailed: boolean): EngineIndicator {
  if (status?.engineState === 'online') return 'available';
  if (statusFailed || status?.supervisionState === 'recoveryBlocked') return 'unavailable';
  return 'loading';
}

export function formatThroughput(throughput: ThroughputStatus | null): string {
  if (throughput !== null && 'tokensPerSecond' in throughput) return throughput.tokensPerSecond.toFixed(1);
  if (throughput?.state === 'notEnabled') return '未开启 metrics';
  return '不可用';
}

export interface PopoverRow {
  label: string;
  value: string;
}

export function popoverRows(status: RuntimeStatus | null): PopoverRow[] {
  const rows: PopoverRow[] = [
    { label: '模型', value: status?.modelId ?? '—' },
    {
      label: '推理任务',
      value: status?.slots ? `${status.slots.processing} / ${status.slots.total}` : '—',
    },
    {
      label: '最近 tok/s',
      value: status ? formatThroughput(status.generationThroughput) : '—',
    },
  ];
  if (status?.engineState === 'offline' && status.lastDiagnostic) {
    rows.push({ label: '最近错误', value: status.lastDiagnostic });
  }
  return rows;
}
