import { describe, expect, it } from 'vitest';
import { formatBytes, formatRemainingTime } from './format';

describe('formatBytes', () => {
  it.each([
    [0.3, '0 B'],
    [0.6, '1 B'],
    [1, '1 B'],
    [512, '512 B'],
    [1023, '1023 B'],
    [1000, '1000 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1024 ** 2, '1.0 MB'],
    [10_485_760, '10 MB'],
    [1024 ** 3, '1.0 GB'],
    [5_153_960_755, '4.8 GB'],
    [1_099_511_627_776, '1024 GB'],
    [5 * 1024 ** 4, '5120 GB'],
    [0, '0 B'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
  ])('%s bytes read %s', (value, expected) => {
    expect(formatBytes(value)).toBe(expected);
  });
});

describe('formatRemainingTime', () => {
  it.each<[number | null, string]>([
    [null, '计算中'],
    [Number.NaN, '计算中'],
    [Number.POSITIVE_INFINITY, '计算中'],
    [0, '1 秒'],
    [0.2, '1 秒'],
    [59.5, '60 秒'],
    [60, '1 分钟'],
    [61, '2 分钟'],
    [3_599, '1 小时 0 分钟'],
    [3_661, '1 小时 2 分钟'],
    [90_000, '25 小时 0 分钟'],
  ])('%s s reads %s', (seconds, expected) => {
    expect(formatRemainingTime(seconds)).toBe(expected);
  });
});
