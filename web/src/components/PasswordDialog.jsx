import { App, Form, Input, Modal } from 'antd';
import { useState } from 'react';
import { setPassword } from '../services/shell';
import { PASSWORD_PLACEHOLDER, passwordRules } from '../utils/password';

// The "设置密码" dialog; `onDone` runs after the server stored the new password.
export default function PasswordDialog({ open, onClose, onDone }) {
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
    if (values.password !== values.confirm) {
      message.error('两次输入的密码不一致');
      return;
    }
    setBusy(true);
    try {
      await setPassword(values.password);
      message.success('密码设置成功');
      form.resetFields();
      onDone?.();
      onClose();
    } catch (err) {
      message.error(err.message || '设置密码失败');
    } finally {
      setBusy(false);
    }
  }

  return (
    <Modal
      title="设置密码"
      open={open}
      onOk={submit}
      onCancel={onClose}
      okText="确定"
      cancelText="取消"
      confirmLoading={busy}
      forceRender
    >
      <Form form={form} layout="vertical" name="set-password">
        <Form.Item label="新密码" name="password" rules={passwordRules('请输入密码')}>
          <Input.Password placeholder={PASSWORD_PLACEHOLDER} autoComplete="new-password" />
        </Form.Item>
        <Form.Item label="确认密码" name="confirm" rules={[{ required: true, message: '请再次输入密码' }]}>
          <Input.Password placeholder="再次输入密码" autoComplete="new-password" />
        </Form.Item>
      </Form>
    </Modal>
  );
}
