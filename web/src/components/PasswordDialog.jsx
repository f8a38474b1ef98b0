import { App, Form, Input } from 'antd';
import { setPassword } from '../services/shell';
import FormDialog from './FormDialog';
import NewPasswordField from './NewPasswordField';
import useFormSubmit from './useFormSubmit';

// The "设置密码" dialog; `onDone` runs after the server stored the new password.
export default function PasswordDialog({ open, onClose, onDone }) {
  const { message } = App.useApp();
  const [form] = Form.useForm();
  const { submit, busy } = useFormSubmit(form, {
    refusal: (values) => (values.password !== values.confirm ? '两次输入的密码不一致' : null),
    run: async (values) => {
      await setPassword(values.password);
      message.success('密码设置成功');
      form.resetFields();
      onDone?.();
      onClose();
    },
    failure: '设置密码失败',
  });

  return (
    <FormDialog title="设置密码" open={open} onOk={submit} onCancel={onClose} busy={busy}>
      <Form form={form} layout="vertical" name="set-password">
        <NewPasswordField label="新密码" requiredMessage="请输入密码" />
        <Form.Item label="确认密码" name="confirm" rules={[{ required: true, message: '请再次输入密码' }]}>
          <Input.Password placeholder="再次输入密码" autoComplete="new-password" />
        </Form.Item>
      </Form>
    </FormDialog>
  );
}
