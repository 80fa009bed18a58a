import { describe, expect, it } from 'vitest';
import { hasLabel, isUsableKey, nextKeyLabel, normalizeKeyLabel, readConfigurationSnapshot, type ApiKeySummary } from './keys';

const key = (label: string, overrides: Partial<ApiKeySummary> = {}): ApiKeySummary => ({
  id: `key-${label}`,
  label,
  enabled: true,
  revokedAt: null,
  ...overrides,
});

describe('key labels', () => {
  it.each([
    { labels: [], next: 'API Key 1' },
    { labels: ['API Key 1', 'api key 2 '], next: 'API Key 3' },
    { labels: ['API Key 2'], next: 'API Key 1' },
    { labels: [' API KEY 1', 'Api Key 3'], next: 'API Key 2' },
    { labels: ['API Key 10', 'API Key1'], next: 'API Key 1' },
  ])('nextKeyLabel of $labels is $next', ({ labels, next }) => {
    expect(nextKeyLabel(labels.map((label) => key(label)))).toBe(next);
  });

  it('compares trimmed, lower-cased labels', () => {
    expect(normalizeKeyLabel('\u3000 API KEY 1 \n')).toBe('api key 1');
    expect(hasLabel([key('API Key 1')], ' API KEY 1 ')).toBe(true);
    expect(hasLabel([key('API Key 1')], 'API Key 11')).toBe(false);
  });

  it.each([
    [{ enabled: true, revokedAt: null }, true],
    [{ enabled: false, revokedAt: null }, false],
    [{ enabled: true, revokedAt: '1700000000' }, false],
  ])('isUsableKey of %j is %s', (fields, usable) => {
    expect(isUsableKey(key('k', fields))).toBe(usable);
  });
});

describe('readConfigurationSnapshot', () => {
  it('reads the key summaries and ignores the other fields', () => {
    const snapshot = readConfigurationSnapshot({
      connections: [],
      apiKeys: [{ id: 'key-a', label: 'A', enabled: false, revokedAt: '12', lastUsedAt: null }],
    });
    expect(snapshot).toEqual({ apiKeys: [{ id: 'key-a', label: 'A', enabled: false, revokedAt: '12' }] });
  });

  it.each([null, 'x', {}, { apiKeys: {} }, { apiKeys: [{ id: 'key-a' }] }, { apiKeys: [null] }])(
    'refuses %j',
    (value) => {
      expect(readConfigurationSnapshot(value)).toBeNull();
    },
  );
});
