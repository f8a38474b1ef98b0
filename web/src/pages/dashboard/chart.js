// Geometry of the trend chart, apart from its drawing.

export const CHART_HEIGHT = 400;
export const MARGIN = { top: 20, right: 20, bottom: 40, left: 50 };
export const GRID_LINES = 6;

// Top of the vertical scale: the largest value (at least 1) rounded up to one significant
// digit (37 → 40, 120 → 200).
export function scaleTop(values) {
  const largest = Math.max(1, ...values.map((v) => Number(v) || 0));
  let unit = 1;
  while (unit * 10 <= largest) unit *= 10;
  return Math.ceil(largest / unit) * unit;
}

// Values of the six grid lines, 0 to the top in fifths, as rounded integers.
export function gridValues(top) {
  return Array.from({ length: GRID_LINES }, (_, i) => Math.round((top * i) / (GRID_LINES - 1)));
}

// Horizontal positions of n points spread over the plot; one point sits in the middle.
export function xPositions(n, width) {
  const plot = Math.max(0, width - MARGIN.left - MARGIN.right);
  if (n === 1) return [MARGIN.left + plot / 2];
  return Array.from({ length: n }, (_, i) => MARGIN.left + (plot * i) / (n - 1));
}

// Vertical position of a value on a scale topping at `top`.
export function yPosition(value, top) {
  const plot = CHART_HEIGHT - MARGIN.top - MARGIN.bottom;
  return MARGIN.top + plot * (1 - (Number(value) || 0) / top);
}

// Indexes of the points whose dates are written under the axis: every k-th with
// k = max(1, ⌊n/7⌋), plus the last when the step does not reach it.
export function labelIndexes(n) {
  if (n <= 0) return [];
  const k = Math.max(1, Math.floor(n / 7));
  const out = [];
  for (let i = 0; i < n; i += k) out.push(i);
  if (out[out.length - 1] !== n - 1) out.push(n - 1);
  return out;
}

// "2024-05-07" → "05-07".
export function shortDate(date) {
  return typeof date === 'string' && date.length >= 10 ? date.slice(5, 10) : String(date ?? '');
}
