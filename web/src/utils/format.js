// Texts of figures shared by the pages.

// "N秒" below a minute, else "M分S秒".
export function durationText(seconds) {
  const total = Math.round(Number(seconds) || 0);
  if (total < 60) return `${total}秒`;
  return `${Math.floor(total / 60)}分${total % 60}秒`;
}

// "1.5秒" from 1,000 ms on, else "850毫秒".
export function msText(ms) {
  const n = Number(ms) || 0;
  if (n >= 1000) return `${(n / 1000).toFixed(1)}秒`;
  return `${n}毫秒`;
}

// round(100 · part / whole), or null when `whole` is 0.
export function percent(part, whole) {
  const w = Number(whole) || 0;
  if (w === 0) return null;
  return Math.round((100 * (Number(part) || 0)) / w);
}

// Win rate of a battle row: wins over decided battles (give-ups not counted).
export function winRate(row) {
  return percent(row.win, (Number(row.win) || 0) + (Number(row.lose) || 0));
}

// Abandoned battles: the share of starts, and whether it is alarming (30 percent or more).
export function abandonedShare(row) {
  const p = percent(row.abandoned, row.starts);
  return p === null ? null : { text: `${row.abandoned}（${p}%）`, alarm: p >= 30 };
}

// Completion of a story: ends over starts, at most 100.
export function completionRate(row) {
  const p = percent(row.ends, row.starts);
  return p === null ? null : Math.min(p, 100);
}

// Crash rate of a version row: one decimal, alarming from 5 percent.
export function crashRate(row) {
  const sessions = Number(row.sessions) || 0;
  if (sessions === 0) return null;
  const abnormal = Number(row.abnormal) || 0;
  const rate = (100 * abnormal) / sessions;
  return { text: `${rate.toFixed(1)}%`, alarm: abnormal * 20 >= sessions };
}

function sum(list, pick) {
  return (list ?? []).reduce((acc, x) => acc + (Number(pick(x)) || 0), 0);
}

// The mod penetration text of the mod buckets.
export function modPenetration(buckets) {
  const total = sum(buckets, (b) => b.devices);
  if (total === 0) return '-';
  const subscribed = sum(
    (buckets ?? []).filter((b) => b.bucket !== '未订阅'),
    (b) => b.devices,
  );
  return `${Math.round((100 * subscribed) / total)}%（${subscribed}/${total} 台订阅过 ≥1 个）`;
}

// The share of new games among the save/load rows.
export function newGameShare(rows) {
  const total = sum(rows, (r) => r.count);
  if (total === 0) return '-';
  const fresh = sum(
    (rows ?? []).filter((r) => r.tag === '新开档'),
    (r) => r.count,
  );
  return `${Math.round((100 * fresh) / total)}%（${fresh}/${total}）`;
}

// The closing part of the student note.
export function studentFlowText(flow) {
  const dead = Number(flow?.dead) || 0;
  const left = Number(flow?.left) || 0;
  if (dead + left <= 0) return '暂无流失记录';
  return `窗口内招收 ${Number(flow?.recruits) || 0} 人，流失 ${dead + left} 人（死亡 ${dead} / 离开 ${left}）`;
}

// Age of the cached overview: "45 秒", "1 分钟".
export function cacheAgeText(ttl) {
  const n = Number(ttl) || 0;
  return n >= 60 ? `${Math.round(n / 60)} 分钟` : `${n} 秒`;
}

// Open feedback: the two totals added, a missing total counting 0.
export function badgeSum(...totals) {
  return totals.reduce((acc, t) => acc + (Number.isFinite(Number(t)) ? Number(t) : 0), 0);
}

// The badge's text: hidden (empty) at 0, "99+" above 99.
export function badgeText(count) {
  if (!(count > 0)) return '';
  return count > 99 ? '99+' : String(count);
}

// Share of `part` in `largest` as a bar width in percent, at least 2.
export function barWidth(part, largest) {
  const l = Number(largest) || 0;
  if (l <= 0) return 2;
  return Math.max(2, (100 * (Number(part) || 0)) / l);
}
