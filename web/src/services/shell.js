import http from './http';

// POST /admin/api/auth/login. A wrong phone or password is answered 401: that is the answer to
// show on the log-in page, not the end of a session.
export const login = (phone, password) => http.post('/auth/login', { phone, password }, { sessionless: true });

// GET /admin/api/auth/profile
export const getProfile = () => http.get('/auth/profile');

// PUT /admin/api/auth/password
export const setPassword = (password) => http.put('/auth/password', { password });

// GET /admin/api/sys-config
export const getSysConfig = () => http.get('/sys-config');

// GET /admin/api/feedbacks, one row of a status: only its total is wanted.
export const countFeedbacks = (status) => http.get('/feedbacks', { status, page: 1, page_size: 1 });
