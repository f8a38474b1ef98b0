// The side menu, in order (its routes are in routes.jsx); `minRole` is the lowest role that sees the entry.
export const menuEntries = [
  { path: '/dashboard', label: '数据看板', minRole: 'viewer' },
  { path: '/gameplay', label: '玩法分析', minRole: 'viewer' },
  { path: '/quality', label: '环境与质量', minRole: 'viewer' },
  { path: '/feedbacks', label: '反馈管理', minRole: 'operator', badge: 'openFeedback' },
  { path: '/admins', label: '管理员管理', minRole: 'super_admin' },
];
