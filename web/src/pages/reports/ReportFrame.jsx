import { Select, Space, Spin, Typography } from 'antd';
import { useState } from 'react';
import LoadError from '../../components/LoadError';
import { ZoneHint } from '../../components/widgets';
import useRemote from '../../services/useRemote';
import { ScopeControls, useVersions } from './ScopeControls';

const WINDOWS = [
  { value: 7, label: '近 7 天' },
  { value: 30, label: '近 30 天' },
  { value: 90, label: '近 90 天' },
];

// The frame of both report pages: window, version and scope selectors over the report that
// `load(days, source, version)` fetches; `children(report)` draws it. A failed load shows the
// server's message with a retry in place of the cards: their empty texts mean "no data".
export default function ReportFrame({ load, children }) {
  const [days, setDays] = useState(30);
  const [scope, setScope] = useState('player');
  const [version, setVersion] = useState('');
  const versions = useVersions();
  const report = useRemote(() => load(days, scope, version), [load, days, scope, version]);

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
      <Spin spinning={report.loading}>
        {report.error ? (
          <LoadError title="报告加载失败" error={report.error} onRetry={report.retry} retrying={report.loading} />
        ) : (
          children(report.data ?? {})
        )}
      </Spin>
    </div>
  );
}
