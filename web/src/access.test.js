import { describe, expect, it } from 'vitest';
import { canSeedDemo, roleRank, seesFeedbackBadge, selectedMenuKey, visibleMenu } from './access';
import { menuEntries } from './menu';

describe('menu by role', () => {
  const cases = [
    { role: 'viewer', want: ['/dashboard', '/gameplay', '/quality'] },
    { role: 'operator', want: ['/dashboard', '/gameplay', '/quality', '/feedbacks'] },
    { role: 'super_admin', want: ['/dashboard', '/gameplay', '/quality', '/feedbacks', '/admins'] },
    { role: undefined, want: ['/dashboard', '/gameplay', '/quality'] },
    { role: 'root', want: ['/dashboard', '/gameplay', '/quality'] },
  ];
  for (const c of cases) {
    it(`shows ${c.want.length} items to ${c.role}`, () => {
      expect(visibleMenu(menuEntries, c.role).map((e) => e.path)).toEqual(c.want);
    });
  }

  it('ranks unknown roles as viewers', () => {
    expect([roleRank('super_admin'), roleRank('operator'), roleRank('viewer'), roleRank('x')]).toEqual([1, 2, 3, 3]);
  });

  it('loads the badge for operators and super administrators only', () => {
    expect([seesFeedbackBadge('super_admin'), seesFeedbackBadge('operator'), seesFeedbackBadge('viewer')]).toEqual([true, true, false]);
  });

  it('offers demo data to super administrators only', () => {
    expect([canSeedDemo('super_admin'), canSeedDemo('operator'), canSeedDemo(undefined)]).toEqual([true, false, false]);
  });

  it('highlights the entry whose path begins the current path, else the dashboard', () => {
    expect(selectedMenuKey(menuEntries, '/feedbacks')).toBe('/feedbacks');
    expect(selectedMenuKey(menuEntries, '/admins/7')).toBe('/admins');
    expect(selectedMenuKey(menuEntries, '/qualityx')).toBe('/dashboard');
    expect(selectedMenuKey(menuEntries, '/nowhere')).toBe('/dashboard');
  });
});
