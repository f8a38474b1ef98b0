import { App, Form, Input, Modal, Select } from 'antd';
import { useState } from 'react';
import { PASSWORD_PLACEHOLDER, passwordRules } from '../../../utils/password';
import { createAdmin } from '../api';
import { CHOOSABLE_ROLES } from '../roles';

// The "添加管理员" dialog; `onAdded` reloads the table.
export default function AddAdminDialog({ open, onClose, onAdded }) {
  const { message } = App.useApp();
  const [form] = Form.useForm();
  const [busy, setBusy] = useState(false);

  async function submit() {
    let values;
    try {
      values = await form.validateFields();
    } catch {
      return;
    }
    setBusy(true);
    try {
      await createAdmin(values);
      message.success('管理员已添加');
      form.resetFields();
      onClose();
      onAdded?.();
    } catch (err) {
      message.error(err.message || '添加管理员失败');
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal
      title="添加管理员"
      open={open}
      onOk={submit}
      onCancel={onClose}
      okText="确定"
      cancelText="取消"
      confirmLoading={busy}
      forceRender
    >
      <Form form={form} layout="vertical" name="add-admin" initialValues={{ role: 'operator' }}>
        <Form.Item label="姓名" name="name" rules={[{ required: true, message: '请输入姓名' }]}>
          <Input placeholder="请输入管理员姓名" />
        </Form.Item>
        <Form.Item label="手机号" name="phone" rules={[{ required: true, message: '请输入手机号' }]}>
          <Input placeholder="请输入手机号" />
        </Form.Item>
        <Form.Item label="角色" name="role" rules={[{ required: true, message: '请选择角色' }]}>
          <Select placeholder="请选择角色" options={CHOOSABLE_ROLES} />
        </Form.Item>
        <Form.Item
          label="初始密码"
          name="password"
          rules={passwordRules('请输入初始密码')}
          extra="新管理员用手机号 + 此密码登录，登录后可自行修改"
        >
          <Input.Password placeholder={PASSWORD_PLACEHOLDER} autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
