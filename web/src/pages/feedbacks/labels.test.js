import { describe, expect, it } from 'vitest';
import { categoryTag, statusTag, storedPageSize } from './labels';

describe('feedback labels', () => {
  it('labels categories, unknown ones as sent and empty ones as 未分类', () => {
    expect([categoryTag('bug'), categoryTag('crash'), categoryTag('')]).toEqual([
      { label: 'Bug', color: 'red' },
      { label: 'crash', color: 'default' },
      { label: '未分类', color: 'default' },
    ]);
  });

  it('labels statuses', () => {
    expect(statusTag('in_progress')).toEqual({ label: '处理中', color: 'blue' });
    expect(statusTag('resolved')).toEqual({ label: '已解决', color: 'green' });
  });

  it('reads the stored page size, 20 when absent or unreadable', () => {
    expect([storedPageSize('50'), storedPageSize(null), storedPageSize('abc'), storedPageSize('0')]).toEqual([50, 20, 20, 20]);
  });
});
