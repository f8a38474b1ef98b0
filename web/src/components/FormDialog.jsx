import { Modal } from 'antd';

// The modal of a form dialog: "确定" runs `onOk` and spins while `busy`, "取消" runs `onCancel`.
// Rendered while closed too, so that the form instance inside stays connected.
export default function FormDialog({ title, open, onOk, onCancel, busy, children }) {
  return (
    <Modal
      title={title}
      open={open}
      onOk={onOk}
      onCancel={onCancel}
      okText="确定"
      cancelText="取消"
      confirmLoading={busy}
      forceRender
    >
      {children}
    </Modal>
  );
}
