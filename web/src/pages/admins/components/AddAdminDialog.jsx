import { App, Form, Input, Select } from 'antd';
import FormDialog from '../../../components/FormDialog';
import NewPasswordField from '../../../components/NewPasswordField';
import useFormSubmit from '../../../components/useFormSubmit';
import { createAdmin } from '../api';
import { CHOOSABLE_ROLES } from '../roles';

// The "添加管理员" dialog; `onAdded` reloads the table.
export default function AddAdminDialog({ open, onClose, onAdded }) {
  const { message } = App.useApp();
  const [form] = Form.useForm();
  const { submit, busy } = useFormSubmit(form, {
    run: async (values) => {
      await createAdmin(values);
      message.success('管理员已添加');
      form.resetFields();
      onClose();
      onAdded?.();
    },
    failure: '添加管理员失败',
  });

  return (
    <FormDialog title="添加管理员" open={open} onOk={submit} onCancel={onClose} busy={busy}>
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
        <NewPasswordField
          label="初始密码"
          requiredMessage="请输入初始密码"
          extra="新管理员用手机号 + 此密码登录，登录后可自行修改"
        />
      </Form>
    </FormDialog>
  );
}
