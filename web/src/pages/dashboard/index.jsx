import { App, Button, Card, DatePicker, Popconfirm, Select, Space, Spin, Statistic, Table, Tooltip, Typography } from 'antd';
import dayjs from 'dayjs';
import { useCallback, useState } from 'react';
import { canSeedDemo } from '../../access';
import LoadError from '../../components/LoadError';
import { HelpLabel, TimeText, ZoneHint } from '../../components/widgets';
import { useSession } from '../../services/session';
import useRemote from '../../services/useRemote';
import { cacheAgeText } from '../../utils/format';
import { SHORT, addDays, todayIn } from '../../utils/time';
import { ScopeControls, useVersions } from '../reports/ScopeControls';
import { getChart, getErrors, getOverview, purgeDemo, seedDemo } from './api';
import LineChart from './components/LineChart';

const TREND_TYPES = [
  { value: 'new_devices', label: '新增设备' },
  { value: 'events', label: '事件量' },
  { value: 'active_devices', label: '启动设备' },
];

const DEVICE_FIGURES = [
  { key: 'total_devices', label: '累计设备', tip: '历史累计上报过的去重设备数（匿名 device_id）。' },
  { key: 'new_today', label: '今日新增', tip: '今日首次出现的新设备数。' },
  {
    key: 'online_now',
    label: '当前在线',
    tip: '最近 120 秒内有心跳的设备数（实时，不走缓存；心跳无平台信息，始终含测试设备）。',
  },
  { key: 'active_today', label: '今日启动设备', tip: '今日启动过游戏的设备数。' },
];

const figure = (v) => (v === undefined || v === null ? '-' : v);

const errorColumns = [
  { title: '类型', dataIndex: 'type', key: 'type' },
  {
    title: '消息',
    dataIndex: 'msg',
    key: 'msg',
    ellipsis: { showTitle: false },
    render: (msg) => (
      <Tooltip title={msg} placement="topLeft">
        <span>{msg}</span>
      </Tooltip>
    ),
  },
  { title: '场景', dataIndex: 'scene', key: 'scene' },
  { title: '会话数', dataIndex: 'sessions', key: 'sessions' },
  { title: '设备数', dataIndex: 'devices', key: 'devices' },
  {
    title: (
      <HelpLabel tip="会话内重复总次数（同会话同指纹只报一次，重复 >1 才在会话末补报）：远大于会话数 = 刷屏型错误">
        重复
      </HelpLabel>
    ),
    dataIndex: 'repeats',
    key: 'repeats',
    render: (v) => (Number(v) ? v : '-'),
  },
  { title: '版本', dataIndex: 'versions', key: 'versions' },
  { title: '最后出现', dataIndex: 'last_seen', key: 'last_seen', render: (v) => <TimeText value={v} pattern={SHORT} /> },
];

// The default trend range: 30 days before today up to today, in the display zone.
function defaultRange(zone) {
  const today = todayIn(zone);
  return [addDays(today, -30), today];
}

// The landing page: today's figures, the error ranking and the trend chart.
export default function Dashboard() {
  const { message } = App.useApp();
  const { zone, admin } = useSession();
  const [scope, setScope] = useState('player');
  const [version, setVersion] = useState('');
  const versions = useVersions();
  const [trendType, setTrendType] = useState('new_devices');
  const [range, setRange] = useState(() => defaultRange(zone));
  const [demoBusy, setDemoBusy] = useState(false);
  const [reloadTick, setReloadTick] = useState(0);

  // Each call that fails shows its message and a retry where its figures would be: a failure
  // must not read as "no data".
  const overviewCall = useRemote(() => getOverview(scope, version), [scope, version, reloadTick]);
  const errorsCall = useRemote(() => getErrors(scope, version), [scope, version]);
  const chartCall = useRemote(
    () => getChart({ type: trendType, start: range[0], end: range[1], source: scope, version }),
    [trendType, range, scope, version, reloadTick],
  );
  const overview = overviewCall.data ?? {};
  const errors = Array.isArray(errorsCall.data) ? errorsCall.data : [];
  const points = Array.isArray(chartCall.data?.points) ? chartCall.data.points : [];

  const reloadFigures = useCallback(() => setReloadTick((t) => t + 1), []);

  async function seed() {
    setDemoBusy(true);
    try {
      const r = await seedDemo();
      message.success(
        `演示数据已生成（${r?.devices} 设备 / ${r?.events} 事件 / ${r?.feedbacks} 反馈），将于 ${r?.purge_at} 自动清除`,
      );
      reloadFigures();
    } catch (err) {
      message.error(err.message || '生成演示数据失败');
    } finally {
      setDemoBusy(false);
    }
  }

  async function purge() {
    setDemoBusy(true);
    try {
      await purgeDemo();
      message.success('演示数据已清除');
      reloadFigures();
    } catch (err) {
      message.error(err.message || '清除演示数据失败');
    } finally {
      setDemoBusy(false);
    }
  }

  const topEvents = Array.isArray(overview.top_events) ? overview.top_events : [];
  const ttl = Number(overview.cache_ttl) || 0;

  return (
    <div>
      <div className="page-toolbar">
        <Space>
          {canSeedDemo(admin.role) ? (
            <>
              <Popconfirm
                title="生成一批带 demo- 标记的假数据（设备/活跃/事件/反馈），24 小时后自动清除。确定？"
                okText="生成"
                cancelText="取消"
                onConfirm={seed}
              >
                <Button loading={demoBusy}>生成演示数据</Button>
              </Popconfirm>
              <Button loading={demoBusy} onClick={purge}>
                清除演示数据
              </Button>
            </>
          ) : null}
        </Space>
        <Space wrap>
          <ScopeControls versions={versions} version={version} onVersion={setVersion} scope={scope} onScope={setScope} />
          <ZoneHint />
        </Space>
      </div>

      <div data-testid="overview">
        <Spin spinning={overviewCall.loading}>
          {overviewCall.error ? (
            <LoadError
              title="今日概览加载失败"
              error={overviewCall.error}
              onRetry={overviewCall.retry}
              retrying={overviewCall.loading}
            />
          ) : (
            <div className="overview-grid">
              <Card title="设备概览" size="small" data-testid="card-devices">
                <div className="figure-row">
                  {DEVICE_FIGURES.map((f) => (
                    <Statistic
                      key={f.key}
                      title={<HelpLabel tip={f.tip}>{f.label}</HelpLabel>}
                      value={figure(overview[f.key])}
                      data-testid={`figure-${f.key}`}
                    />
                  ))}
                </div>
              </Card>
              <Card
                title={<HelpLabel tip="今日收到的埋点事件总条数。">今日事件</HelpLabel>}
                size="small"
                data-testid="card-events"
              >
                <Statistic value={figure(overview.events_today)} data-testid="figure-events_today" />
              </Card>
              <Card
                title={<HelpLabel tip="今日事件按名称计数 Top 10。">今日 Top 事件</HelpLabel>}
                size="small"
                data-testid="card-top-events"
              >
                {topEvents.length === 0 ? (
                  <div className="empty-text">今日暂无事件</div>
                ) : (
                  <div className="top-events">
                    {topEvents.map((e) => (
                      <div className="top-event" key={e.name}>
                        <span className="top-event-name" title={e.name}>
                          {e.name}
                        </span>
                        <span className="top-event-count">{e.count}</span>
                      </div>
                    ))}
                  </div>
                )}
              </Card>
            </div>
          )}
          {ttl && !overviewCall.error ? (
            <Typography.Text type="secondary" style={{ fontSize: 12 }} data-testid="cache-line">
              数据缓存 {cacheAgeText(ttl)}，可能存在延迟
            </Typography.Text>
          ) : null}
        </Spin>
      </div>

      <Card
        title={
          <HelpLabel tip="最近 7 天 client_error 按指纹聚合，按命中会话数排序（同一会话内同错误只计一次）。">
            错误榜（近 7 天）
          </HelpLabel>
        }
        size="small"
        style={{ marginTop: 16 }}
        data-testid="card-errors"
      >
        {errorsCall.error ? (
          <LoadError error={errorsCall.error} onRetry={errorsCall.retry} retrying={errorsCall.loading} />
        ) : (
          <Table
            size="small"
            rowKey={(r) => r.fp ?? ''}
            columns={errorColumns}
            dataSource={errors}
            pagination={false}
            locale={{ emptyText: '该范围内没有错误上报' }}
          />
        )}
      </Card>

      <Card
        title="趋势图"
        size="small"
        style={{ marginTop: 16 }}
        data-testid="card-trend"
        extra={
          <Space>
            <Select style={{ width: 120 }} value={trendType} onChange={setTrendType} options={TREND_TYPES} data-testid="trend-type" />
            <DatePicker.RangePicker
              value={[dayjs(range[0]), dayjs(range[1])]}
              onChange={(values) => {
                if (values && values[0] && values[1]) {
                  setRange([values[0].format('YYYY-MM-DD'), values[1].format('YYYY-MM-DD')]);
                }
              }}
            />
          </Space>
        }
      >
        <Spin spinning={chartCall.loading}>
          {chartCall.error ? (
            <LoadError error={chartCall.error} onRetry={chartCall.retry} retrying={chartCall.loading} />
          ) : (
            <LineChart points={points} />
          )}
        </Spin>
      </Card>
    </div>
  );
}
