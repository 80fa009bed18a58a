import { describe, expect, it } from 'vitest';
import { runtimeAnswer } from '../testing/fakeHost';
import { engineIndicator, formatThroughput, popoverRows, readRuntimeStatus } from './runtime';

const offline = { engine: { state: 'offline' } };

describe('engine indicator and popover', () => {
  it.each([
    {
      name: 'online',
      answer: runtimeAnswer(),
      failed: false,
      indicator: 'available',
      rows: [
        ['模型', 'tolmak3.8-27b'],
        ['推理任务', '1 / 4'],
        ['最近 tok/s', '12.3'],
      ],
    },
    {
      name: 'online without metrics, slots or model',
      answer: runtimeAnswer({
        modelId: null,
        slots: { state: 'unavailable' },
        generationThroughput: { state: 'notEnabled' },
        lastDiagnostic: '显存不足',
      }),
      failed: false,
      indicator: 'available',
      rows: [
        ['模型', '—'],
        ['推理任务', '—'],
        ['最近 tok/s', '未开启 metrics'],
      ],
    },
    {
      name: 'offline with a diagnostic',
      answer: runtimeAnswer({ ...offline, generationThroughput: { state: 'unavailable' }, lastDiagnostic: '显存不足' }),
      failed: false,
      indicator: 'loading',
      rows: [
        ['模型', 'tolmak3.8-27b'],
        ['推理任务', '1 / 4'],
        ['最近 tok/s', '不可用'],
        ['最近错误', '显存不足'],
      ],
    },
    {
      name: 'offline with an empty diagnostic',
      answer: runtimeAnswer({ ...offline, lastDiagnostic: '' }),
      failed: false,
      indicator: 'loading',
      rows: [
        ['模型', 'tolmak3.8-27b'],
        ['推理任务', '1 / 4'],
        ['最近 tok/s', '12.3'],
      ],
    },
    {
      name: 'recovery blocked after a good call',
      answer: runtimeAnswer({ ...offline, supervision: { state: 'recoveryBlocked', reason: 'x' } }),
      failed: false,
      indicator: 'unavailable',
    },
    {
      name: 'a failed call',
      answer: null,
      failed: true,
      indicator: 'unavailable',
      rows: [
        ['模型', '—'],
        ['推理任务', '—'],
        ['最近 tok/s', '—'],
      ],
    },
  ])('$name', ({ answer, failed, indicator, rows }) => {
    const status = readRuntimeStatus(answer);
    expect(engineIndicator(status, failed)).toBe(indicator);
    if (rows) expect(popoverRows(status).map((row) => [row.label, row.value])).toEqual(rows);
  });

  it.each([
    [{ state: 'available', tokensPerSecond: 12.345 }, '12.3'],
    [{ state: 'available', tokensPerSecond: 0 }, '0.0'],
    [{ state: 'available', tokensPerSecond: 'fast' }, '不可用'],
    [{ state: 'notEnabled' }, '未开启 metrics'],
    [{ state: 'unavailable' }, '不可用'],
    [null, '不可用'],
  ])('formatThroughput of %j is %s', (value, text) => {
    expect(formatThroughput(readRuntimeStatus(runtimeAnswer({ generationThroughput: value }))!.generationThroughput)).toBe(text);
  });
});
