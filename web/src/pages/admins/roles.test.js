import { describe, expect, it } from 'vitest';
import { CHOOSABLE_ROLES, roleTag, rowRules } from './roles';

describe('accounts table rows', () => {
  const cases = [
    { name: 'own row', row: { id: 1, role: 'super_admin' }, own: 1, want: { roleEditable: false, action: 'self' } },
    { name: 'own row of an operator', row: { id: 4, role: 'operator' }, own: '4', want: { roleEditable: false, action: 'self' } },
    { name: 'another super administrator', row: { id: 2, role: 'super_admin' }, own: 1, want: { roleEditable: false, action: 'none' } },
    { name: 'an operator', row: { id: 3, role: 'operator' }, own: 1, want: { roleEditable: true, action: 'delete' } },
    { name: 'a viewer', row: { id: 5, role: 'viewer' }, own: 1, want: { roleEditable: true, action: 'delete' } },
  ];
  for (const c of cases) {
    it(`protects or offers: ${c.name}`, () => expect(rowRules(c.row, c.own)).toEqual(c.want));
  }

  it('offers only operator and viewer to choose', () => {
    expect(CHOOSABLE_ROLES).toEqual([
      { value: 'operator', label: '运营管理员' },
      { value: 'viewer', label: '观察员' },
    ]);
    expect(roleTag('super_admin')).toEqual({ label: '超级管理员', color: 'red' });
  });
});
