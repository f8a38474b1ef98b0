import { BarList, CardGrid, HelpLabel, Note, SectionTitle } from '../../components/widgets';
import { crashRate, modPenetration, msText, newGameShare } from '../../utils/format';
import { ReportCard, ReportTable, list } from '../reports/cards';
import ReportFrame from '../reports/ReportFrame';
import { getQuality } from '../reports/api';

const GREEN = '#52c41a';
const NEED_START = '暂无数据（需要客户端上报 session_start）';
const OLD_CLIENT = '暂无数据（老版本客户端不带此字段）';
const NEED_END = '暂无数据（需要客户端上报 session_end）';

const crashColumns = [
  { title: '版本', dataIndex: 'version', key: 'version', render: (v) => v || '（未知）' },
  { title: '会话数', dataIndex: 'sessions', key: 'sessions' },
  { title: '异常退出', dataIndex: 'abnormal', key: 'abnormal' },
  {
    title: <HelpLabel tip="异常退出 / 会话数">崩溃率</HelpLabel>,
    key: 'rate',
    render: (_, r) => {
      const c = crashRate(r);
      if (c === null) return '-';
      return (
        <span className={c.alarm ? 'crash-alarm' : undefined} style={c.alarm ? { color: '#cf1322', fontWeight: 700 } : undefined}>
          {c.text}
        </span>
      );
    },
  },
];

function perfColumns(first) {
  return [
    { title: first, dataIndex: 'tag', key: 'tag' },
    { title: '次数', dataIndex: 'count', key: 'count' },
    { title: '均值', dataIndex: 'avg_ms', key: 'avg_ms', render: msText },
    { title: 'P50', dataIndex: 'p50_ms', key: 'p50_ms', render: msText },
    { title: 'P95', dataIndex: 'p95_ms', key: 'p95_ms', render: msText },
  ];
}

function QualityReport({ report }) {
  return (
    <div>
      <SectionTitle title="硬件与环境画像" subtitle="玩家用什么机器、什么设置在玩（每设备取最近一次启动的快照）" />
      <CardGrid min={340}>
        <ReportCard title="显卡 Top 10" testId="card-gpus">
          <BarList items={list(report.gpus)} empty={NEED_START} />
        </ReportCard>
        <ReportCard title="内存" testId="card-mem">
          <BarList items={list(report.mem_buckets)} empty={NEED_START} />
        </ReportCard>
        <ReportCard title="分辨率 Top 10" testId="card-res">
          <BarList items={list(report.resolutions)} empty={NEED_START} />
        </ReportCard>
        <ReportCard title="画质档位" testId="card-quality">
          <BarList items={list(report.quality)} empty={OLD_CLIENT} />
        </ReportCard>
        <ReportCard title="语言" testId="card-langs">
          <BarList items={list(report.langs)} empty={OLD_CLIENT} />
        </ReportCard>
        <ReportCard title="Mod 订阅（创意工坊）" testId="card-mods">
          <BarList items={list(report.mod_buckets)} empty="暂无数据（需要 Steam 环境的 session_start）" />
          <div className="report-line" data-testid="mod-penetration">
            Mod 渗透率：{modPenetration(list(report.mod_buckets))}
          </div>
        </ReportCard>
      </CardGrid>
      <Note>口径：session_start 环境快照按设备取最近一次；老版本客户端缺的字段不计入对应分布。</Note>

      <SectionTitle title="会话质量" subtitle="一次玩多久，从哪里退出" />
      <CardGrid>
        <ReportCard title="会话时长分布" testId="card-session-dur">
          <BarList items={list(report.session_dur)} unit="次" color={GREEN} empty={NEED_END} />
          <Note>口径：session_end.duration_sec，按会话计数；闪退会话无 session_end，不在此图（见崩溃率）。</Note>
        </ReportCard>
        <ReportCard title="退出时所在场景 Top 10" testId="card-exit-scenes">
          <BarList items={list(report.exit_scenes)} unit="次" color={GREEN} empty={NEED_END} />
          <Note>口径：session_end.scene，正常退出时的当前场景；高占比的非主菜单场景值得关注是不是劝退点。</Note>
        </ReportCard>
      </CardGrid>

      <SectionTitle title="稳定性与性能" subtitle="崩溃多不多，加载快不快" />
      <CardGrid>
        <ReportCard title="崩溃率（按版本）" testId="card-crashes">
          <ReportTable
            rowKey={(r) => r.version}
            columns={crashColumns}
            rows={list(report.crash_rates)}
            empty="暂无数据（需要客户端上报 session_start / abnormal_exit）"
          />
          <Note>口径：异常退出 = 上次运行未正常落盘退出标记（崩溃/强杀），客户端下次启动时补报，版本取补报那次启动的版本（近似）。</Note>
        </ReportCard>
        <ReportCard title="加载性能（按阶段）" testId="card-load-perf">
          <ReportTable
            rowKey={(r) => r.tag}
            columns={perfColumns('阶段')}
            rows={list(report.load_perf)}
            empty="暂无数据（需要客户端上报 load_perf）"
          />
          <Note>口径：load_perf 按 LoadProfiler 的 tag 聚合；P95 明显高于 P50 = 少数玩家加载特别慢（机械硬盘/低配机）。</Note>
        </ReportCard>
        <ReportCard title="存档载入（新开档 vs 读档）" testId="card-save-load">
          <ReportTable
            rowKey={(r) => r.tag}
            columns={perfColumns('类型')}
            rows={list(report.save_load)}
            empty="暂无数据（需要客户端上报 save_load）"
          />
          <Note>
            口径：save_load.elapsed_ms 按 new_game 分组。开新档占比：{newGameShare(list(report.save_load))}——占比异常高 = 玩家反复重开，是前期体验问题的旁证。
          </Note>
        </ReportCard>
      </CardGrid>
    </div>
  );
}

// The machine quality and performance report page.
export default function Quality() {
  return <ReportFrame load={getQuality}>{(report) => <QualityReport report={report} />}</ReportFrame>;
}
