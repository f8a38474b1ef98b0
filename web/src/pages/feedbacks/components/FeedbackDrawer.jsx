import { App, Button, Descriptions, Divider, Drawer, Image, Input, Select, Space, Spin, Tag, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { TimeText } from '../../../components/widgets';
import { useSession } from '../../../services/session';
import { SECONDS } from '../../../utils/time';
import { getFeedback, getScreenshot, replyFeedback, setFeedbackStatus } from '../api';
import { STATUSES, categoryTag, statusTag } from '../labels';

const orDash = (v) => (v ? v : '-');

// Fetches the screenshot of `record` with the token into an object address, released when
// another record is opened or the drawer goes away.
function useScreenshot(record) {
  const [url, setUrl] = useState('');
  const id = record?.id;
  const hasShot = Boolean(record?.screenshot_path);
  useEffect(() => {
    setUrl('');
    if (!hasShot || id === undefined) return undefined;
    let alive = true;
    let made = '';
    getScreenshot(id)
      .then((blob) => {
        if (!alive) return;
        made = URL.createObjectURL(blob);
        setUrl(made);
      })
      .catch(() => {});
    return () => {
      alive = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [id, hasShot]);
  return url;
}

// The detail drawer of feedback `id` (closed when `id` is null); `onChanged` reloads the list.
export default function FeedbackDrawer({ id, onClose, onChanged }) {
  const { message } = App.useApp();
  const { admin } = useSession();
  const [record, setRecord] = useState(null);
  const [loading, setLoading] = useState(false);
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [tick, setTick] = useState(0);
  const shot = useScreenshot(id === null ? null : record);

  useEffect(() => {
    if (id === null) {
      setRecord(null);
      return undefined;
    }
    let alive = true;
    setLoading(true);
    getFeedback(id)
      .then((data) => alive && setRecord(data ?? null))
      .catch((err) => alive && err.message && message.error(err.message))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [id, tick, message]);

  useEffect(() => setNote(''), [id]);

  const reload = () => {
    setTick((t) => t + 1);
    onChanged?.();
  };

  async function addNote() {
    const content = note.trim();
    if (!content) return;
    setBusy(true);
    try {
      await replyFeedback(id, admin.name || '管理员', content);
      message.success('已添加处理记录');
      setNote('');
      reload();
    } catch {
      message.error('添加失败');
    } finally {
      setBusy(false);
    }
  }

  async function changeStatus(status) {
    try {
      await setFeedbackStatus(id, status);
      message.success(`已更新为「${statusTag(status).label || status}」`);
      reload();
    } catch {
      message.error('操作失败');
    }
  }

  const r = record && id !== null && String(record.id) === String(id) ? record : null;
  const cat = categoryTag(r?.category);
  const st = statusTag(r?.status);
  const items = r
    ? [
        { key: 'category', label: '类别', children: <Tag color={cat.color}>{cat.label}</Tag> },
        { key: 'status', label: '状态', children: <Tag color={st.color}>{st.label}</Tag> },
        { key: 'version', label: '版本', children: orDash(r.app_version) },
        { key: 'platform', label: '平台', children: orDash(r.platform) },
        {
          key: 'device',
          label: '设备',
          span: 2,
          children: r.device_id ? <Typography.Text copyable>{r.device_id}</Typography.Text> : '-',
        },
        {
          key: 'contact',
          label: '联系方式',
          span: 2,
          children: r.contact ? (
            <Typography.Text copyable>{r.contact}</Typography.Text>
          ) : (
            <Typography.Text type="secondary">未留</Typography.Text>
          ),
        },
        { key: 'content', label: '内容', span: 2, children: <div style={{ whiteSpace: 'pre-wrap' }}>{r.content}</div> },
        ...(r.save_summary
          ? [{ key: 'save', label: '存档摘要', span: 2, children: <div style={{ whiteSpace: 'pre-wrap' }}>{r.save_summary}</div> }]
          : []),
        ...(shot
          ? [{ key: 'shot', label: '截图', span: 2, children: <Image width={120} src={shot} alt="截图" data-testid="feedback-screenshot" /> }]
          : []),
        { key: 'created', label: '提交时间', children: <TimeText value={r.created_at} pattern={SECONDS} /> },
        { key: 'updated', label: '更新时间', children: <TimeText value={r.updated_at} pattern={SECONDS} /> },
      ]
    : [];

  return (
    <Drawer title="反馈详情" size={640} open={id !== null} onClose={onClose} destroyOnHidden>
      <Spin spinning={loading}>
        {r ? (
          <div data-testid="feedback-detail">
            <Descriptions bordered column={2} size="small" items={items} />
            {r.log_tail ? (
              <>
                <Divider titlePlacement="start">日志尾部</Divider>
                <pre className="log-tail">{r.log_tail}</pre>
              </>
            ) : null}
            <Divider titlePlacement="start">内部处理记录</Divider>
            {r.admin_note ? (
              <div style={{ whiteSpace: 'pre-wrap' }} data-testid="admin-note">
                {r.admin_note}
              </div>
            ) : (
              <Typography.Text type="secondary">暂无处理记录（玩家无回执，此处仅供内部协作）</Typography.Text>
            )}
            <Input.TextArea
              rows={3}
              style={{ marginTop: 12 }}
              value={note}
              onChange={(e) => setNote(e.target.value)}
              placeholder="补充处理记录，例如：已定位为存档兼容问题，下版本修复..."
            />
            <Space style={{ marginTop: 12 }}>
              <Button type="primary" disabled={note.trim() === ''} loading={busy} onClick={addNote}>
                添加记录
              </Button>
              <Select
                style={{ width: 120 }}
                value={r.status}
                onChange={changeStatus}
                options={STATUSES.map((s) => ({ value: s.value, label: s.label }))}
                data-testid="status-select"
              />
            </Space>
          </div>
        ) : (
          <div style={{ minHeight: 200 }} />
        )}
      </Spin>
    </Drawer>
  );
}
