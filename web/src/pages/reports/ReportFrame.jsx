import { Select, Space, Spin, Typography } from 'antd';
import { useEffect, useState } from 'react';
import { ZoneHint } from '../../components/widgets';
import { ScopeControls, useVersions } from './ScopeControls';

const WINDOWS = [
  { value: 7, label: '近 7 天' },
  { value: 30, label: '近 30 天' },
  { value: 90, label: '近 90 天' },
];

// The frame of both report pages: window, version and scope selectors over the report that
// `load(days, source, version)` fetches; `children(report)` draws it. A failed load draws
// with a null report, so every card shows its empty text.
export default function ReportFrame({ load, children }) {
  const [days, setDays] = useState(30);
  const [scope, setScope] = useState('player');
  const [version, setVersion] = useState('');
  const versions = useVersions();
  const [report, setReport] = useState(null);
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    let alive = true;
    setLoading(true);
    load(days, scope, version)
      .then((data) => alive && setReport(data ?? null))
      .catch(() => alive && setReport(null))
      .finally(() => alive && setLoading(false));
    return () => {
      alive = false;
    };
  }, [load, days, scope, version]);

  return (
    <div>
      <div className="page-toolbar">
        <Typography.Text type="secondary">基于原始事件聚合（保留 90 天），客户端埋点随游戏包发布后数据才会进来</Typography.Text>
        <Space wrap>
          <Select style={{ width: 110 }} value={days} onChange={setDays} options={WINDOWS} data-testid="window-select" />
          <ScopeControls versions={versions} version={version} onVersion={setVersion} scope={scope} onScope={setScope} />
          <ZoneHint />
        </Space>
      </div>
      <Spin spinning={loading}>{children(report ?? {})}</Spin>
    </div>
  );
}
