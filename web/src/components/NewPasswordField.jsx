import { Form, Input } from 'antd';
import { PASSWORD_PLACEHOLDER, passwordRules } from '../utils/password';

// The form field of a new password under the service's password rule; `requiredMessage` is
// shown when it is left empty, `extra` (optional) below it.
export default function NewPasswordField({ label, requiredMessage, extra, name = 'password' }) {
  return (
    <Form.Item label={label} name={name} rules={passwordRules(requiredMessage)} extra={extra}>
      <Input.Password placeholder={PASSWORD_PLACEHOLDER} autoComplete="new-password" />
    </Form.Item>
  );
}
