import { PaperClipOutlined } from '@ant-design/icons';
import { Input, Select, Space, Table, Tag, Typography } from 'antd';
import { useState } from 'react';
import LoadError from '../../components/LoadError';
import { TimeText, ZoneHint } from '../../components/widgets';
import { FEEDBACK_PAGE_SIZE_KEY, getItem, setItem } from '../../services/storage';
import useRemote from '../../services/useRemote';
import { listFeedbacks } from './api';
import FeedbackDrawer from './components/FeedbackDrawer';
import { CATEGORIES, STATUSES, categoryTag, statusTag, storedPageSize } from './labels';

const orDash = (v) => (v ? v : '-');

// The feedback desk: players' feedback with search, filters and the detail drawer.
export default function Feedbacks() {
  const [page, setPage] = useState(1);
  const [pageSize, setPageSize] = useState(() => storedPageSize(getItem(FEEDBACK_PAGE_SIZE_KEY)));
  const [keyword, setKeyword] = useState('');
  const [status, setStatus] = useState('');
  const [category, setCategory] = useState('');
  const [openId, setOpenId] = useState(null);
  // A failed call shows its message in place of the table, whose empty text means "no feedback".
  const list = useRemote(
    () => listFeedbacks({ page, pageSize, keyword, status, category }),
    [page, pageSize, keyword, status, category],
  );
  const rows = Array.isArray(list.data?.list) ? list.data.list : [];
  const total = Number(list.data?.total) || 0;

  const columns = [
    { title: 'ID', dataIndex: 'id', key: 'id', width: 80 },
    {
      title: '类别',
      dataIndex: 'category',
      key: 'category',
      width: 100,
      render: (v) => {
        const t = categoryTag(v);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    {
      title: '内容',
      dataIndex: 'content',
      key: 'content',
      ellipsis: true,
      render: (v, r) => (
        <span>
          {r.screenshot_path ? <PaperClipOutlined style={{ marginRight: 6 }} data-testid="clip" /> : null}
          {v}
        </span>
      ),
    },
    { title: '版本', dataIndex: 'app_version', key: 'app_version', width: 100, render: orDash },
    { title: '平台', dataIndex: 'platform', key: 'platform', width: 100, render: orDash },
    {
      title: '状态',
      dataIndex: 'status',
      key: 'status',
      width: 100,
      render: (v) => {
        const t = statusTag(v);
        return <Tag color={t.color}>{t.label}</Tag>;
      },
    },
    { title: '提交时间', dataIndex: 'created_at', key: 'created_at', width: 160, render: (v) => <TimeText value={v} /> },
    {
      title: '操作',
      key: 'op',
      width: 80,
      render: (_, r) => <Typography.Link onClick={() => setOpenId(r.id)}>查看</Typography.Link>,
    },
  ];

  return (
    <div>
      <div style={{ display: 'flex', justifyContent: 'flex-end', marginBottom: 12 }}>
        <ZoneHint />
      </div>
      <Space wrap style={{ marginBottom: 16 }}>
        <Input.Search
          placeholder="搜索反馈内容"
          allowClear
          style={{ width: 280 }}
          onSearch={(v) => {
            setKeyword(v);
            setPage(1);
          }}
          onChange={(e) => {
            if (e.target.value === '' && keyword !== '') {
              setKeyword('');
              setPage(1);
            }
          }}
        />
        <Select
          placeholder="状态筛选"
          allowClear
          style={{ width: 140 }}
          value={status || undefined}
          onChange={(v) => {
            setStatus(v ?? '');
            setPage(1);
          }}
          options={STATUSES.map((s) => ({ value: s.value, label: s.label }))}
          data-testid="status-filter"
        />
        <Select
          placeholder="类别筛选"
          allowClear
          style={{ width: 140 }}
          value={category || undefined}
          onChange={(v) => {
            setCategory(v ?? '');
            setPage(1);
          }}
          options={CATEGORIES.map((c) => ({ value: c.value, label: c.label }))}
          data-testid="category-filter"
        />
      </Space>
      {list.error ? (
        <LoadError title="反馈列表加载失败" error={list.error} onRetry={list.retry} retrying={list.loading} />
      ) : (
        <Table
          rowKey="id"
          size="middle"
          loading={list.loading}
          columns={columns}
          dataSource={rows}
          pagination={{
            current: page,
            pageSize,
            total,
            showSizeChanger: true,
            showTotal: (n) => `共 ${n} 条`,
            onChange: (p, size) => {
              if (size !== pageSize) {
                setItem(FEEDBACK_PAGE_SIZE_KEY, size);
                setPageSize(size);
              }
              setPage(p);
            },
          }}
        />
      )}
      <FeedbackDrawer id={openId} onClose={() => setOpenId(null)} onChanged={list.retry} />
    </div>
  );
}
