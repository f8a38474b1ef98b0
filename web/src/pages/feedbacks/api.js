import http from '../../services/http';

// GET /admin/api/feedbacks
export const listFeedbacks = ({ page, pageSize, keyword, status, category }) =>
  http.get('/feedbacks', { page, page_size: pageSize, keyword, status, category });

// GET /admin/api/feedbacks/:id
export const getFeedback = (id) => http.get(`/feedbacks/${encodeURIComponent(id)}`);

// GET /admin/api/feedbacks/:id/screenshot (raw bytes)
export const getScreenshot = (id) => http.getBlob(`/feedbacks/${encodeURIComponent(id)}/screenshot`);

// POST /admin/api/feedbacks/:id/reply
export const replyFeedback = (id, adminName, content) =>
  http.post(`/feedbacks/${encodeURIComponent(id)}/reply`, { admin_name: adminName, content });

// PUT /admin/api/feedbacks/:id/status
export const setFeedbackStatus = (id, status) => http.put(`/feedbacks/${encodeURIComponent(id)}/status`, { status });
