// Role labels of the accounts page; only the last two can be chosen here.

export const ROLES = [
  { value: 'super_admin', label: '超级管理员', color: 'red' },
  { value: 'operator', label: '运营管理员', color: 'blue' },
  { value: 'viewer', label: '观察员', color: 'green' },
];

export const CHOOSABLE_ROLES = ROLES.filter((r) => r.value !== 'super_admin').map((r) => ({
  value: r.value,
  label: r.label,
}));

// Label and colour of a role name; unknown names as sent.
export function roleTag(value) {
  const hit = ROLES.find((r) => r.value === value);
  return hit ? { label: hit.label, color: hit.color } : { label: value ?? '', color: 'default' };
}

// What a row of the accounts table offers: own and super-administrator rows are protected.
export function rowRules(row, ownId) {
  const own = ownId !== undefined && ownId !== null && String(row.id) === String(ownId);
  const superAdmin = row.role === 'super_admin';
  return {
    roleEditable: !own && !superAdmin,
    action: own ? 'self' : superAdmin ? 'none' : 'delete',
  };
}
