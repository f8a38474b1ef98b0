import { App, Button, Popconfirm, Select, Space, Table, Tag, Typography } from 'antd';
import { useCallback, useEffect, useState } from 'react';
import { useSession } from '../../services/session';
import { deleteAdmin, listAdmins, updateAdminRole } from './api';
import AddAdminDialog from './components/AddAdminDialog';
import { CHOOSABLE_ROLES, roleTag, rowRules } from './roles';

// The administrator accounts: list, add, re-role and delete.
export default function Admins() {
  const { message } = App.useApp();
  const { admin } = useSession();
  const [rows, setRows] = useState([]);
  const [loading, setLoading] = useState(false);
  const [adding, setAdding] = useState(false);

  const load = useCallback(() => {
    setLoading(true);
    listAdmins()
      .then((list) => setRows(Array.isArray(list) ? list : []))
      .catch(() => message.error('获取管理员列表失败'))
      .finally(() => setLoading(false));
  }, [message]);

  useEffect(() => load(), [load]);

  async function changeRole(id, role) {
    try {
      await updateAdminRole(id, role);
      message.success('角色已更新');
      load();
    } catch (err) {
      message.error(err.message || '修改角色失败');
    }
  }

  async function remove(id) {
    try {
      await deleteAdmin(id);
      message.success('管理员已删除');
      load();
    } catch (err) {
      message.error(err.message || '删除管理员失败');
    }
  }

  const columns = [
    { title: 'ID', dataIndex: 'id', key: 'id', width: 80 },
    { title: '姓名', dataIndex: 'name', key: 'name' },
    { title: '手机号', dataIndex: 'phone', key: 'phone' },
    {
      title: '角色',
      dataIndex: 'role',
      key: 'role',
      render: (role, r) => {
        if (!rowRules(r, admin.id).roleEditable) {
          const t = roleTag(role);
          return <Tag color={t.color}>{t.label}</Tag>;
        }
        return (
          <Select
            style={{ width: 130 }}
            value={role}
            options={CHOOSABLE_ROLES}
            onChange={(v) => changeRole(r.id, v)}
            data-testid={`role-select-${r.id}`}
          />
        );
      },
    },
    {
      title: '操作',
      key: 'op',
      render: (_, r) => {
        const { action } = rowRules(r, admin.id);
        if (action === 'self') return <Typography.Text type="secondary">当前账号</Typography.Text>;
        if (action === 'none') return '-';
        return (
          <Popconfirm title="确定要删除此管理员？" okText="确定" cancelText="取消" onConfirm={() => remove(r.id)}>
            <Typography.Link type="danger">删除</Typography.Link>
          </Popconfirm>
        );
      },
    },
  ];

  return (
    <div>
      <Space style={{ marginBottom: 16 }} size={16} align="center">
        <Typography.Title level={4} style={{ margin: 0 }}>
          管理员管理
        </Typography.Title>
        <Button type="primary" onClick={() => setAdding(true)}>
          添加管理员
        </Button>
      </Space>
      <Table rowKey="id" loading={loading} columns={columns} dataSource={rows} pagination={false} />
      <AddAdminDialog open={adding} onClose={() => setAdding(false)} onAdded={load} />
    </div>
  );
}
