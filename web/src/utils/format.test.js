import { describe, expect, it } from 'vitest';
import {
  abandonedShare,
  badgeSum,
  badgeText,
  barWidth,
  cacheAgeText,
  completionRate,
  crashRate,
  durationText,
  modPenetration,
  msText,
  newGameShare,
  studentFlowText,
  winRate,
} from './format';

describe('duration and milliseconds texts', () => {
  const durations = [
    [0, '0秒'],
    [59, '59秒'],
    [60, '1分0秒'],
    [125, '2分5秒'],
    [125.4, '2分5秒'],
    [3725, '62分5秒'],
  ];
  for (const [sec, want] of durations) {
    it(`writes ${sec} seconds as ${want}`, () => expect(durationText(sec)).toBe(want));
  }

  const millis = [
    [0, '0毫秒'],
    [999, '999毫秒'],
    [1000, '1.0秒'],
    [1250, '1.3秒'],
    [12345, '12.3秒'],
  ];
  for (const [ms, want] of millis) {
    it(`writes ${ms} ms as ${want}`, () => expect(msText(ms)).toBe(want));
  }
});

describe('percentages and thresholds', () => {
  it('counts wins over decided battles only', () => {
    expect(winRate({ win: 3, lose: 1, giveup: 5 })).toBe(75);
    expect(winRate({ win: 0, lose: 0, giveup: 4 })).toBeNull();
  });

  it('marks abandoned battles red from 30 percent', () => {
    expect(abandonedShare({ starts: 10, abandoned: 3 })).toEqual({ text: '3（30%）', alarm: true });
    expect(abandonedShare({ starts: 100, abandoned: 29 })).toEqual({ text: '29（29%）', alarm: false });
    expect(abandonedShare({ starts: 0, abandoned: 0 })).toBeNull();
  });

  it('caps story completion at 100 percent', () => {
    expect(completionRate({ starts: 4, ends: 5 })).toBe(100);
    expect(completionRate({ starts: 3, ends: 1 })).toBe(33);
    expect(completionRate({ starts: 0, ends: 2 })).toBeNull();
  });

  it('marks crash rates red and bold from 5 percent', () => {
    expect(crashRate({ sessions: 200, abnormal: 9 })).toEqual({ text: '4.5%', alarm: false });
    expect(crashRate({ sessions: 200, abnormal: 10 })).toEqual({ text: '5.0%', alarm: true });
    expect(crashRate({ sessions: 0, abnormal: 3 })).toBeNull();
  });

  it('computes the mod penetration without the unsubscribed bucket', () => {
    const buckets = [
      { bucket: '未订阅', devices: 6 },
      { bucket: '1~5个', devices: 3 },
      { bucket: '20个+', devices: 1 },
    ];
    expect(modPenetration(buckets)).toBe('40%（4/10 台订阅过 ≥1 个）');
    expect(modPenetration([])).toBe('-');
    expect(modPenetration([{ bucket: '未订阅', devices: 0 }])).toBe('-');
  });

  it('computes the share of new games', () => {
    const rows = [
      { tag: '新开档', count: 1 },
      { tag: '读档', count: 2 },
    ];
    expect(newGameShare(rows)).toBe('33%（1/3）');
    expect(newGameShare([{ tag: '读档', count: 4 }])).toBe('0%（0/4）');
    expect(newGameShare([])).toBe('-');
  });

  it('words the student flow', () => {
    expect(studentFlowText({ recruits: 12, dead: 2, left: 3 })).toBe('窗口内招收 12 人，流失 5 人（死亡 2 / 离开 3）');
    expect(studentFlowText({ recruits: 12, dead: 0, left: 0 })).toBe('暂无流失记录');
    expect(studentFlowText(undefined)).toBe('暂无流失记录');
  });

  it('gives every bar at least 2 percent of the largest', () => {
    expect(barWidth(50, 100)).toBe(50);
    expect(barWidth(1, 1000)).toBe(2);
    expect(barWidth(0, 0)).toBe(2);
  });
});

describe('cache line and badge', () => {
  it('writes the cache age in seconds below a minute, else in rounded minutes', () => {
    expect(cacheAgeText(45)).toBe('45 秒');
    expect(cacheAgeText(60)).toBe('1 分钟');
    expect(cacheAgeText(150)).toBe('3 分钟');
  });

  it('adds the open and in-progress totals, a missing total counting 0', () => {
    expect(badgeSum(3, 2)).toBe(5);
    expect(badgeSum(undefined, 4)).toBe(4);
    expect(badgeSum(undefined, undefined)).toBe(0);
  });

  it('hides the badge at 0 and caps it at 99+', () => {
    expect([badgeText(0), badgeText(5), badgeText(99), badgeText(100), badgeText(1234)]).toEqual(['', '5', '99', '99+', '99+']);
  });
});
