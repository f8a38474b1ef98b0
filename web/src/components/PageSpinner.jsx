import { Spin } from 'antd';

// Fills the screen while a page's script loads.
export default function PageSpinner() {
  return (
    <div
      style={{ display: 'flex', height: '100vh', alignItems: 'center', justifyContent: 'center' }}
      data-testid="page-spinner"
    >
      <Spin size="large" />
    </div>
  );
}
