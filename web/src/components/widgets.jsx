import { QuestionCircleOutlined } from '@ant-design/icons';
import { Tooltip, Typography } from 'antd';
import { useSession } from '../services/session';
import { barWidth } from '../utils/format';
import { MINUTES, formatTime, timeHover, zoneHint } from '../utils/time';

// A short blue bar, the title and a grey subtitle on one line.
export function SectionTitle({ title, subtitle }) {
  return (
    <div className="section-title">
      <span className="section-title-bar" />
      <span className="section-title-text">{title}</span>
      {subtitle ? <span className="section-title-sub">{subtitle}</span> : null}
    </div>
  );
}

// Small grey text under a chart explaining how a figure is counted.
export function Note({ children }) {
  return <div className="report-note">{children}</div>;
}

// The grey text of a card or list without data.
export function EmptyText({ children }) {
  return <div className="empty-text">{children}</div>;
}

// Cards flowing in columns of at least `min` pixels.
export function CardGrid({ min = 420, children }) {
  return (
    <div className="card-grid" style={{ gridTemplateColumns: `repeat(auto-fill, minmax(${min}px, 1fr))` }}>
      {children}
    </div>
  );
}

// A label followed by a help mark that shows `tip` on hover.
export function HelpLabel({ children, tip }) {
  return (
    <Tooltip title={tip}>
      <span className="help-label">
        {children} <QuestionCircleOutlined style={{ color: '#999' }} />
      </span>
    </Tooltip>
  );
}

// One row per {bucket, devices} pair with a bar of its share of the largest count.
export function BarList({ items, unit = '台', color = '#1677ff', empty = '暂无数据' }) {
  const list = Array.isArray(items) ? items : [];
  if (list.length === 0) {
    return <EmptyText>{empty}</EmptyText>;
  }
  const largest = Math.max(...list.map((x) => Number(x.devices) || 0));
  return (
    <div className="bar-list">
      {list.map((x, i) => (
        <div className="bar-row" key={`${x.bucket}-${i}`}>
          <div className="bar-label" title={x.bucket}>
            {x.bucket}
          </div>
          <div className="bar-track">
            <div className="bar-fill" style={{ width: `${barWidth(x.devices, largest)}%`, background: color }} />
          </div>
          <div className="bar-value">
            {x.devices} {unit}
          </div>
        </div>
      ))}
    </div>
  );
}

// A timestamp in the display zone with the epoch and UTC texts on hover.
export function TimeText({ value, pattern = MINUTES }) {
  const { zone } = useSession();
  const hover = timeHover(value);
  const text = formatTime(value, zone, pattern);
  if (!hover) return <span>{text}</span>;
  return (
    <Tooltip title={<span style={{ whiteSpace: 'pre-line' }}>{hover}</span>}>
      <span className="time-text">{text}</span>
    </Tooltip>
  );
}

// "时间显示时区: Asia/Shanghai (UTC+8)" in small grey text.
export function ZoneHint() {
  const { zone } = useSession();
  return (
    <Typography.Text type="secondary" style={{ fontSize: 12 }} data-testid="zone-hint">
      {zoneHint(zone)}
    </Typography.Text>
  );
}
