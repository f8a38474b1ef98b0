import { useEffect, useRef, useState } from 'react';
import { EmptyText } from '../../../components/widgets';
import {
  CHART_HEIGHT,
  MARGIN,
  gridValues,
  labelIndexes,
  scaleTop,
  shortDate,
  xPositions,
  yPosition,
} from '../chart';

// Follows the width of the element that `ref` points at.
function useWidth(ref) {
  const [width, setWidth] = useState(0);
  useEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    setWidth(el.clientWidth);
    const observer = new ResizeObserver(([entry]) => setWidth(entry.contentRect.width));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

// The trend line of `points` ({date, value}), drawn in SVG across the card's width.
export default function LineChart({ points }) {
  const box = useRef(null);
  const width = useWidth(box);
  const [hover, setHover] = useState(-1);
  const list = Array.isArray(points) ? points : [];

  if (list.length === 0) {
    return (
      <div ref={box}>
        <EmptyText>暂无数据</EmptyText>
      </div>
    );
  }

  const top = scaleTop(list.map((p) => p.value));
  const xs = xPositions(list.length, width);
  const ys = list.map((p) => yPosition(p.value, top));
  const right = width - MARGIN.right;
  const line = xs.map((x, i) => `${i === 0 ? 'M' : 'L'}${x.toFixed(1)},${ys[i].toFixed(1)}`).join(' ');
  const hovered = hover >= 0 && hover < list.length ? hover : -1;

  return (
    <div ref={box} style={{ width: '100%' }}>
      {width > 0 ? (
        <svg width={width} height={CHART_HEIGHT} role="img" data-testid="trend-chart">
          {gridValues(top).map((v, i) => {
            const y = yPosition((top * i) / 5, top);
            return (
              <g key={i}>
                <line x1={MARGIN.left} x2={right} y1={y} y2={y} stroke="#f0f0f0" />
                <text x={MARGIN.left - 8} y={y + 4} textAnchor="end" fontSize="12" fill="#999">
                  {v}
                </text>
              </g>
            );
          })}
          {labelIndexes(list.length).map((i) => (
            <text
              key={i}
              x={xs[i]}
              y={CHART_HEIGHT - MARGIN.bottom + 20}
              textAnchor="middle"
              fontSize="12"
              fill="#999"
              className="chart-date"
            >
              {shortDate(list[i].date)}
            </text>
          ))}
          <path d={line} fill="none" stroke="#1677ff" strokeWidth={2} />
          {list.map((p, i) => (
            <circle
              key={p.date ?? i}
              cx={xs[i]}
              cy={ys[i]}
              r={i === hovered ? 6 : 3.5}
              fill="#fff"
              stroke="#1677ff"
              strokeWidth={2}
              className="chart-point"
              onMouseEnter={() => setHover(i)}
              onMouseLeave={() => setHover(-1)}
            >
              <title>{`${p.date}: ${p.value}`}</title>
            </circle>
          ))}
          {hovered >= 0 ? <HoverLabel x={xs[hovered]} y={ys[hovered]} width={width} text={`${list[hovered].date}: ${list[hovered].value}`} /> : null}
        </svg>
      ) : null}
    </div>
  );
}

function HoverLabel({ x, y, width, text }) {
  const w = text.length * 7 + 16;
  const left = Math.min(Math.max(x - w / 2, 0), width - w);
  const topY = y - 36 < 0 ? y + 12 : y - 36;
  return (
    <g pointerEvents="none" data-testid="chart-hover">
      <rect x={left} y={topY} width={w} height={24} rx={4} fill="rgba(0,0,0,0.75)" />
      <text x={left + w / 2} y={topY + 16} textAnchor="middle" fontSize="12" fill="#fff">
        {text}
      </text>
    </g>
  );
}
