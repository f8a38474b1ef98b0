import http from '../../services/http';

// GET /admin/api/admins
export const listAdmins = () => http.get('/admins');

// POST /admin/api/admins
export const createAdmin = ({ name, phone, role, password }) => http.post('/admins', { name, phone, role, password });

// DELETE /admin/api/admins/:id
export const deleteAdmin = (id) => http.del(`/admins/${encodeURIComponent(id)}`);

// PUT /admin/api/admins/:id/role
export const updateAdminRole = (id, role) => http.put(`/admins/${encodeURIComponent(id)}/role`, { role });
