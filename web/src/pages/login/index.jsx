import { App, Button, Card, Form, Input } from 'antd';
import { useState } from 'react';
import { Navigate, useNavigate } from 'react-router';
import { login } from '../../services/shell';
import { LAST_PHONE_KEY, getItem, getToken, saveSession, setItem } from '../../services/storage';

// The log-in page: phone and password.
export default function Login() {
  const { message } = App.useApp();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);

  if (getToken()) return <Navigate to="/dashboard" replace />;

  async function submit({ phone, password }) {
    setItem(LAST_PHONE_KEY, phone);
    setBusy(true);
    try {
      const data = await login(phone, password);
      saveSession(data.token, data.admin);
      message.success('登录成功');
      navigate('/dashboard');
    } catch (err) {
      message.error(err.message || '登录失败');
      setBusy(false);
    }
  }

  return (
    <div className="login-screen">
      <Card title="Vardelle看板" style={{ width: 420 }}>
        <Form name="login" onFinish={submit} initialValues={{ phone: getItem(LAST_PHONE_KEY) ?? '' }} size="large">
          <Form.Item name="phone" rules={[{ required: true, message: '请输入账号' }]}>
            <Input placeholder="账号（手机号）" autoComplete="username" />
          </Form.Item>
          <Form.Item name="password" rules={[{ required: true, message: '请输入密码' }]}>
            <Input.Password placeholder="密码" autoComplete="current-password" />
          </Form.Item>
          <Button type="primary" htmlType="submit" block loading={busy}>
            登录
          </Button>
        </Form>
      </Card>
    </div>
  );
}
