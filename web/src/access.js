// Permissions of the console, computed in one place from the stored administrator's role.
// Roles only decide what the menu shows; the server's role checks guard the data.

export const ROLE_RANKS = { super_admin: 1, operator: 2, viewer: 3 };

// Rank of a role name: 1 may do most; a missing or unknown role counts as "viewer".
export function roleRank(role) {
  return ROLE_RANKS[role] ?? ROLE_RANKS.viewer;
}

// The menu entries of `entries` that `role` may see.
export function visibleMenu(entries, role) {
  const rank = roleRank(role);
  return entries.filter((e) => rank <= ROLE_RANKS[e.minRole]);
}

// The entry to highlight: the first whose path begins the current path, else /dashboard.
export function selectedMenuKey(entries, pathname) {
  const hit = entries.find((e) => pathname === e.path || pathname.startsWith(`${e.path}/`));
  return hit ? hit.path : '/dashboard';
}

// Whether the open-feedback badge is loaded (operators and super administrators).
export function seesFeedbackBadge(role) {
  return roleRank(role) <= ROLE_RANKS.operator;
}

// Whether the demo data buttons are offered.
export function canSeedDemo(role) {
  return role === 'super_admin';
}
