// Labels and tag colours of the feedback categories and statuses.

export const CATEGORIES = [
  { value: 'bug', label: 'Bug', color: 'red' },
  { value: 'suggestion', label: '建议', color: 'blue' },
  { value: 'content', label: '内容问题', color: 'orange' },
  { value: 'other', label: '其他', color: 'default' },
];

export const STATUSES = [
  { value: 'open', label: '待处理', color: 'red' },
  { value: 'in_progress', label: '处理中', color: 'blue' },
  { value: 'resolved', label: '已解决', color: 'green' },
  { value: 'ignored', label: '已忽略', color: 'default' },
];

// Label and colour of a category: unknown values as sent, an empty one "未分类".
export function categoryTag(value) {
  if (!value) return { label: '未分类', color: 'default' };
  const hit = CATEGORIES.find((c) => c.value === value);
  return hit ? { label: hit.label, color: hit.color } : { label: value, color: 'default' };
}

// Label and colour of a status; unknown values as sent.
export function statusTag(value) {
  const hit = STATUSES.find((s) => s.value === value);
  return hit ? { label: hit.label, color: hit.color } : { label: value ?? '', color: 'default' };
}

// The stored page size of the desk, 20 unless a positive whole number was stored.
export function storedPageSize(text) {
  const n = Number(text);
  return Number.isInteger(n) && n > 0 ? n : 20;
}
