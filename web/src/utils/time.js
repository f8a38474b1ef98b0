// Display time zone: timestamps, hover texts and the zone label, all computed with the
// browser's own zone database so the result does not depend on the browser's zone.

export const DEFAULT_ZONE = 'Asia/Shanghai';

const formatters = new Map();

function formatterFor(zone) {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone,
      hourCycle: 'h23',
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
    });
    formatters.set(zone, f);
  }
  return f;
}

// The zone itself when the browser knows it, else the default zone (a server configured with
// a zone the browser lacks must not break every page).
export function resolveZone(zone) {
  if (typeof zone !== 'string' || zone === '') return DEFAULT_ZONE;
  try {
    formatterFor(zone);
    return zone;
  } catch {
    return DEFAULT_ZONE;
  }
}

// Calendar fields of `ms` (epoch milliseconds) in `zone`.
function fieldsIn(zone, ms) {
  const out = {};
  for (const part of formatterFor(zone).formatToParts(new Date(ms))) {
    if (part.type !== 'literal') out[part.type] = Number(part.value);
  }
  return out;
}

// Minutes east of UTC of `zone` at the instant `ms`.
export function zoneOffsetMinutes(zone, ms = Date.now()) {
  const whole = Math.floor(ms / 1000) * 1000;
  const f = fieldsIn(zone, whole);
  const asUtc = Date.UTC(f.year, f.month - 1, f.day, f.hour, f.minute, f.second);
  return Math.round((asUtc - whole) / 60000);
}

// "UTC+8", "UTC+5:30", "UTC-3:30".
export function offsetText(minutes) {
  const sign = minutes < 0 ? '-' : '+';
  const abs = Math.abs(minutes);
  const h = Math.floor(abs / 60);
  const m = abs % 60;
  return `UTC${sign}${h}${m ? `:${String(m).padStart(2, '0')}` : ''}`;
}

// The zone name followed by its offset at `ms`: "Asia/Kolkata (UTC+5:30)".
export function zoneLabel(zone, ms = Date.now()) {
  return `${zone} (${offsetText(zoneOffsetMinutes(zone, ms))})`;
}

// The hint shown beside the pages' pickers.
export function zoneHint(zone, ms = Date.now()) {
  return `时间显示时区: ${zoneLabel(zone, ms)}`;
}

// Epoch milliseconds of a timestamp (RFC 3339 text, Date or epoch ms), or NaN.
export function toEpochMs(value) {
  if (value instanceof Date) return value.getTime();
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value !== '') return Date.parse(value);
  return NaN;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');

// Formats with the tokens YYYY, MM, DD, HH, mm, ss.
function render(f, pattern) {
  return pattern.replace(/YYYY|MM|DD|HH|mm|ss/g, (t) => {
    switch (t) {
      case 'YYYY':
        return pad(f.year, 4);
      case 'MM':
        return pad(f.month);
      case 'DD':
        return pad(f.day);
      case 'HH':
        return pad(f.hour);
      case 'mm':
        return pad(f.minute);
      default:
        return pad(f.second);
    }
  });
}

export const MINUTES = 'YYYY-MM-DD HH:mm';
export const SECONDS = 'YYYY-MM-DD HH:mm:ss';
export const SHORT = 'MM-DD HH:mm';

// A timestamp in `zone`; "-" for an empty value, the value itself when it is no timestamp.
export function formatTime(value, zone, pattern = MINUTES) {
  if (value === undefined || value === null || value === '') return '-';
  const ms = toEpochMs(value);
  if (Number.isNaN(ms)) return String(value);
  return render(fieldsIn(zone, ms), pattern);
}

// The two hover lines of a timestamp, or an empty string when it is none.
export function timeHover(value) {
  const ms = toEpochMs(value);
  if (Number.isNaN(ms)) return '';
  return `epoch ms: ${ms}\nUTC: ${render(fieldsIn('UTC', ms), SECONDS)}`;
}

// Today's day (YYYY-MM-DD) in `zone`.
export function todayIn(zone, ms = Date.now()) {
  return render(fieldsIn(zone, ms), 'YYYY-MM-DD');
}

// The day `days` calendar days after `day` (negative: before), both YYYY-MM-DD.
export function addDays(day, days) {
  const [y, m, d] = day.split('-').map(Number);
  const t = new Date(Date.UTC(y, m - 1, d + days));
  return `${pad(t.getUTCFullYear(), 4)}-${pad(t.getUTCMonth() + 1)}-${pad(t.getUTCDate())}`;
}
