import { Card, Table } from 'antd';

// A report field as a list: a missing or null field (a failed load) draws as empty.
export const list = (v) => (Array.isArray(v) ? v : []);

export function ReportCard({ title, children, testId }) {
  return (
    <Card title={title} size="small" data-testid={testId}>
      {children}
    </Card>
  );
}

// The small table of a report card: all rows on one page unless `pagination` says otherwise.
export function ReportTable({ rowKey, columns, rows, empty, pagination = false }) {
  return (
    <Table
      size="small"
      rowKey={rowKey}
      columns={columns}
      dataSource={rows}
      pagination={pagination}
      locale={{ emptyText: empty }}
    />
  );
}
