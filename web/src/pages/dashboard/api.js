import http from '../../services/http';

// GET /admin/api/dashboard/overview
export const getOverview = (source, version) => http.get('/dashboard/overview', { source, version });

// GET /admin/api/dashboard/errors
export const getErrors = (source, version) => http.get('/dashboard/errors', { days: 7, source, version });

// GET /admin/api/dashboard/chart
export const getChart = ({ type, start, end, source, version }) =>
  http.get('/dashboard/chart', { type, period: 'daily', start, end, source, version });

// POST /admin/api/demo-data
export const seedDemo = () => http.post('/demo-data');

// DELETE /admin/api/demo-data
export const purgeDemo = () => http.del('/demo-data');
