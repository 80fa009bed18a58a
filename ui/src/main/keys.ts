// API key summaries and configuration snapshots as the host answers them,
// read defensively (an answer of another shape counts as a failed call), and
// the label rules of the key tab.

export interface ApiKeySummary {
  id: string;
  label: string;
  enabled: boolean;
  revokedAt: string | null;
}

export interface ConfigurationSnapshot {
  apiKeys: ApiKeySummary[];
}

function readKey(value: unknown): ApiKeySummary | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  if (typeof record.id !== 'string' || typeof record.label !== 'string') return null;
  return {
    id: record.id,
    label: record.label,
    enabled: record.enabled === true,
    revokedAt: typeof record.revokedAt === 'string' ? record.revokedAt : null,
  };
}

export function readConfigurationSnapshot(value: unknown): ConfigurationSnapshot | null {
  if (typeof value !== 'object' || value === null) return null;
  const keys = (value as Record<string, unknown>).apiKeys;
  if (!Array.isArray(keys)) return null;
  const apiKeys: ApiKeySummary[] = [];
  for (const entry of keys) {
    const key = readKey(entry);
    if (key === null) return null;
    apiKeys.push(key);
  }
  return { apiKeys };
}

export function isUsableKey(key: ApiKeySummary): boolean {
  return key.enabled && key.revokedAt === null;
}

export function normalizeKeyLabel(label: string): string {
  return label.trim().toLocaleLowerCase();
}

export const firstKeyLabel = 'API Key 1';

// "API Key n" with the smallest n that no existing label takes (compared in
// normalised form).
export function nextKeyLabel(keys: readonly ApiKeySummary[]): string {
  const taken = new Set(keys.map((key) => normalizeKeyLabel(key.label)));
  for (let n = 1; ; n += 1) {
    const label = `API Key ${n}`;
    if (!taken.has(normalizeKeyLabel(label))) return label;
  }
}

export function hasLabel(keys: readonly ApiKeySummary[], label: string): boolean {
  const wanted = normalizeKeyLabel(label);
  return keys.some((key) => normalizeKeyLabel(key.label) === wanted);
}
