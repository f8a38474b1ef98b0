import http from '../../services/http';

// GET /admin/api/dashboard/versions
export const getVersions = () => http.get('/dashboard/versions');

// GET /admin/api/dashboard/gameplay
export const getGameplay = (days, source, version) => http.get('/dashboard/gameplay', { days, source, version });

// GET /admin/api/dashboard/quality
export const getQuality = (days, source, version) => http.get('/dashboard/quality', { days, source, version });
