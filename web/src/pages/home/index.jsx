import { Typography } from 'antd';

// Start page until the console's own pages arrive.
export default function Home() {
  return (
    <div style={{ padding: 48 }}>
      <Typography.Title level={2}>Vardelle看板</Typography.Title>
    </div>
  );
}
