import { describe, expect, it } from 'vitest';
import { SECONDS, SHORT, addDays, formatTime, offsetText, resolveZone, timeHover, todayIn, zoneHint, zoneLabel } from './time';

// 2024-03-01 17:30:00 UTC.
const INSTANT = Date.UTC(2024, 2, 1, 17, 30, 0);

describe('zone label', () => {
  const cases = [
    { zone: 'Asia/Shanghai', want: 'Asia/Shanghai (UTC+8)' },
    { zone: 'Asia/Kolkata', want: 'Asia/Kolkata (UTC+5:30)' },
    { zone: 'Asia/Kathmandu', want: 'Asia/Kathmandu (UTC+5:45)' },
    { zone: 'America/New_York', want: 'America/New_York (UTC-5)' },
    { zone: 'America/St_Johns', want: 'America/St_Johns (UTC-3:30)' },
    { zone: 'UTC', want: 'UTC (UTC+0)' },
  ];
  for (const c of cases) {
    it(`labels ${c.zone} with its offset at the instant`, () => {
      expect(zoneLabel(c.zone, INSTANT)).toBe(c.want);
    });
  }

  it('follows daylight saving time west of UTC', () => {
    expect(zoneLabel('America/New_York', Date.UTC(2024, 6, 1, 12))).toBe('America/New_York (UTC-4)');
  });

  it('writes minutes with two digits only when not zero', () => {
    expect([offsetText(480), offsetText(330), offsetText(-210), offsetText(-300), offsetText(65)]).toEqual([
      'UTC+8',
      'UTC+5:30',
      'UTC-3:30',
      'UTC-5',
      'UTC+1:05',
    ]);
  });

  it('builds the page hint from the label', () => {
    expect(zoneHint('Asia/Shanghai', INSTANT)).toBe('时间显示时区: Asia/Shanghai (UTC+8)');
  });

  it('falls back to Asia/Shanghai for a zone the browser does not know', () => {
    expect(resolveZone('Local')).toBe('Asia/Shanghai');
    expect(resolveZone('')).toBe('Asia/Shanghai');
    expect(resolveZone('Europe/Berlin')).toBe('Europe/Berlin');
  });
});

describe('timestamps', () => {
  const rfc = '2024-03-01T17:30:05.123Z';
  const cases = [
    { name: 'minutes in the display zone, next day east of UTC', args: [rfc, 'Asia/Shanghai'], want: '2024-03-02 01:30' },
    { name: 'seconds', args: [rfc, 'Asia/Shanghai', SECONDS], want: '2024-03-02 01:30:05' },
    { name: 'month-day form', args: [rfc, 'Asia/Shanghai', SHORT], want: '03-02 01:30' },
    { name: 'west of UTC', args: [rfc, 'America/New_York'], want: '2024-03-01 12:30' },
    { name: 'offset text from the server', args: ['2024-03-02T01:30:05+08:00', 'UTC', SECONDS], want: '2024-03-01 17:30:05' },
    { name: 'midnight as 00, never 24', args: ['2024-03-01T16:00:00Z', 'Asia/Shanghai'], want: '2024-03-02 00:00' },
    { name: 'empty value', args: ['', 'Asia/Shanghai'], want: '-' },
    { name: 'missing value', args: [undefined, 'Asia/Shanghai'], want: '-' },
    { name: 'text that is no time, shown as sent', args: ['soon', 'Asia/Shanghai'], want: 'soon' },
  ];
  for (const c of cases) {
    it(`formats ${c.name}`, () => {
      expect(formatTime(...c.args)).toBe(c.want);
    });
  }

  it('hovers with epoch milliseconds and the UTC time', () => {
    expect(timeHover('2024-03-02T01:30:05.123+08:00')).toBe(`epoch ms: ${INSTANT + 5123}\nUTC: 2024-03-01 17:30:05`);
  });

  it('has no hover for an empty value', () => {
    expect(timeHover('')).toBe('');
  });
});

describe('calendar days', () => {
  it('takes today in the display zone, not the browser zone', () => {
    expect(todayIn('Asia/Shanghai', INSTANT)).toBe('2024-03-02');
    expect(todayIn('America/Los_Angeles', INSTANT)).toBe('2024-03-01');
  });

  it('steps back across month ends and leap days', () => {
    expect(addDays('2024-03-02', -30)).toBe('2024-02-01');
    expect(addDays('2024-03-01', -1)).toBe('2024-02-29');
    expect(addDays('2023-12-31', 1)).toBe('2024-01-01');
  });
});
