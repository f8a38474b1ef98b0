import { describe, expect, it } from 'vitest';
import { MARGIN, gridValues, labelIndexes, scaleTop, shortDate, xPositions, yPosition } from './chart';

describe('trend chart scale', () => {
  const cases = [
    { values: [37], want: 40 },
    { values: [120], want: 200 },
    { values: [100], want: 100 },
    { values: [0, 0], want: 1 },
    { values: [], want: 1 },
    { values: [1], want: 1 },
    { values: [9], want: 9 },
    { values: [11], want: 20 },
    { values: [3, 999, 5], want: 1000 },
    { values: [1001], want: 2000 },
  ];
  for (const c of cases) {
    it(`tops ${JSON.stringify(c.values)} at ${c.want}`, () => expect(scaleTop(c.values)).toBe(c.want));
  }

  it('draws six grid lines labelled with rounded integers', () => {
    expect(gridValues(40)).toEqual([0, 8, 16, 24, 32, 40]);
    expect(gridValues(1)).toEqual([0, 0, 0, 1, 1, 1]);
    expect(gridValues(200)).toEqual([0, 40, 80, 120, 160, 200]);
  });

  it('puts the top of the scale at the top margin and zero on the axis', () => {
    expect(yPosition(40, 40)).toBe(MARGIN.top);
    expect(yPosition(0, 40)).toBe(400 - MARGIN.bottom);
  });
});

describe('trend chart points and dates', () => {
  it('places a single point in the middle of the plot', () => {
    const width = 670;
    expect(xPositions(1, width)).toEqual([MARGIN.left + (width - MARGIN.left - MARGIN.right) / 2]);
  });

  it('spreads points from the left to the right margin', () => {
    const xs = xPositions(3, 470);
    expect(xs).toEqual([50, 250, 450]);
  });

  it('labels every fourth of 31 dates and the last one', () => {
    expect(labelIndexes(31)).toEqual([0, 4, 8, 12, 16, 20, 24, 28, 30]);
  });

  const steps = [
    { n: 1, want: [0] },
    { n: 6, want: [0, 1, 2, 3, 4, 5] },
    { n: 7, want: [0, 1, 2, 3, 4, 5, 6] },
    { n: 14, want: [0, 2, 4, 6, 8, 10, 12, 13] },
    { n: 15, want: [0, 2, 4, 6, 8, 10, 12, 14] },
    { n: 0, want: [] },
  ];
  for (const c of steps) {
    it(`labels ${c.n} points at ${JSON.stringify(c.want)}`, () => expect(labelIndexes(c.n)).toEqual(c.want));
  }

  it('writes dates as MM-DD', () => {
    expect(shortDate('2024-05-07')).toBe('05-07');
  });
});
