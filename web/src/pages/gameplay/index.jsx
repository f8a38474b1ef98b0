import { Progress, Table, Tag } from 'antd';
import { BarList, CardGrid, HelpLabel, Note, SectionTitle } from '../../components/widgets';
import { abandonedShare, completionRate, durationText, percent, studentFlowText, winRate } from '../../utils/format';
import { ReportCard, ReportTable, list } from '../reports/cards';
import ReportFrame from '../reports/ReportFrame';
import { getGameplay } from '../reports/api';
import { battleLabel, buildingLabel, groupChoices } from './labels';

const PURPLE = '#722ed1';
const TEAL = '#13c2c2';
const GREEN = '#52c41a';
const ORANGE = '#fa8c16';
// The number, also at 100 (where the bar would show a tick).
const percentText = (p) => `${p}%`;

const battleColumns = [
  { title: '战斗类型', dataIndex: 'btype', key: 'btype', render: battleLabel },
  { title: '场次', dataIndex: 'total', key: 'total' },
  {
    title: <HelpLabel tip="胜 / 负 / 放弃">胜/负/弃</HelpLabel>,
    key: 'outcomes',
    render: (_, r) => `${r.win}/${r.lose}/${r.giveup}`,
  },
  {
    title: '胜率',
    key: 'rate',
    render: (_, r) => {
      const p = winRate(r);
      return p === null ? '-' : <Progress percent={p} size="small" format={percentText} />;
    },
  },
  {
    title: <HelpLabel tip="开打了但没打到胜负判定：中途退出 / 读档 / 闪退">中断</HelpLabel>,
    key: 'abandoned',
    render: (_, r) => {
      const s = abandonedShare(r);
      if (s === null) return '-';
      return <span style={s.alarm ? { color: '#cf1322' } : undefined}>{s.text}</span>;
    },
  },
  {
    title: '场均时长',
    dataIndex: 'avg_sec',
    key: 'avg_sec',
    render: (v) => (Number(v) ? durationText(v) : '-'),
  },
];

const dispatchColumns = [
  { title: '事务', dataIndex: 'oa', key: 'oa' },
  { title: '次数', dataIndex: 'total', key: 'total' },
  { title: '成功/失败', key: 'sf', render: (_, r) => `${r.success}/${r.fail}` },
  {
    title: '成功率',
    key: 'rate',
    render: (_, r) => {
      const p = percent(r.success, (Number(r.success) || 0) + (Number(r.fail) || 0));
      return p === null ? '-' : <Progress percent={p} size="small" strokeColor={ORANGE} format={percentText} />;
    },
  },
];

const buildingColumns = [
  { title: '建筑', dataIndex: 'id', key: 'id', render: buildingLabel },
  { title: '新建', dataIndex: 'builds', key: 'builds' },
  { title: '升级', dataIndex: 'upgrades', key: 'upgrades' },
  { title: '合计', dataIndex: 'total', key: 'total' },
];

function storyColumns(choices) {
  return [
    {
      title: '剧情 ID',
      dataIndex: 'story_id',
      key: 'story_id',
      render: (id, r) => (
        <span>
          {id}
          {r.qiyu ? (
            <Tag color="purple" style={{ marginLeft: 8 }}>
              奇遇
            </Tag>
          ) : null}
        </span>
      ),
    },
    { title: '触发', dataIndex: 'starts', key: 'starts' },
    { title: '完成', dataIndex: 'ends', key: 'ends' },
    {
      title: '完成率',
      key: 'rate',
      render: (_, r) => {
        const p = completionRate(r);
        return p === null ? '-' : <Progress percent={p} size="small" strokeColor={GREEN} format={percentText} />;
      },
    },
    {
      title: <HelpLabel tip="展开行查看该剧情各选项被选次数与占比">选项</HelpLabel>,
      key: 'choices',
      render: (_, r) => choices.get(r.story_id)?.length ?? '-',
    },
  ];
}

function ChoiceBars({ options }) {
  return (
    <div className="bar-list" data-testid="story-choices">
      {options.map((o, i) => (
        <div className="bar-row" key={`${o.option_id}-${i}`}>
          <div className="bar-label" title={o.option_id}>
            {o.option_id}
          </div>
          <div className="bar-track">
            <div className="bar-fill" style={{ width: `${Math.max(2, o.share)}%`, background: GREEN }} />
          </div>
          <div className="bar-value">
            {o.count} 次（{Math.round(o.share)}%）
          </div>
        </div>
      ))}
    </div>
  );
}

function GameplayReport({ report }) {
  const choices = groupChoices(report.choices);
  const stories = list(report.stories);
  return (
    <div>
      <SectionTitle title="进度漏斗" subtitle="玩家普遍玩到哪了，在哪一段流失" />
      <CardGrid>
        <ReportCard title="最远游戏进度（游戏内年份）" testId="card-progress">
          <BarList items={list(report.progress_years)} empty="暂无数据（需要客户端上报 day_advanced / session_end）" />
          <Note>口径：每台设备上报过的最大游戏内天数（day_advanced.date ∪ session_end.game_date），按 360 天/年折算分桶。</Note>
        </ReportCard>
        <ReportCard title="门派等级分布" testId="card-school-levels">
          <BarList items={list(report.school_levels)} empty="暂无数据（需要客户端上报 session_end）" />
          <Note>口径：每台设备 session_end 上报过的最高 school_level。</Note>
        </ReportCard>
        <ReportCard title="升级节奏（中位游戏天数）" testId="card-level-pace">
          <BarList items={list(report.level_pace)} unit="天" color={PURPLE} empty="暂无数据（需要客户端上报 school_level_up）" />
          <Note>
            口径：每台设备首次升到该等级时的游戏内天数，取所有设备的中位（360 天 = 1 游戏年）；曲线越陡 = 后期升级越拖，对照数值设计预期看。
          </Note>
        </ReportCard>
      </CardGrid>

      <SectionTitle title="经营行为" subtitle="建什么、招多少人，经营侧的内容利用率" />
      <CardGrid>
        <ReportCard title="建筑热度 Top 15" testId="card-buildings">
          <ReportTable
            rowKey={(r) => r.id}
            columns={buildingColumns}
            rows={list(report.buildings)}
            empty="暂无数据（需要客户端上报 building_upgraded）"
          />
          <Note>口径：building_upgraded 按建筑聚合，等级 1 = 新建、等级 &gt;1 = 升级；长期没人建的建筑 = 经营侧没人碰的内容。</Note>
        </ReportCard>
        <ReportCard title="弟子规模与流失" testId="card-students">
          <BarList items={list(report.student_buckets)} color={TEAL} empty="暂无数据（需要客户端上报 recruit_student / student_lost）" />
          <Note>规模口径：每台设备报过的最高弟子数。流失：{studentFlowText(report.student_flow)}。</Note>
        </ReportCard>
      </CardGrid>

      <SectionTitle title="玩法平衡" subtitle="数值与难度是否健康，哪类战斗在劝退玩家" />
      <CardGrid>
        <ReportCard title="战斗胜率（按类型）" testId="card-battles">
          <ReportTable
            rowKey={(r) => r.btype}
            columns={battleColumns}
            rows={list(report.battles)}
            empty="暂无战斗数据（需要客户端上报 battle_start/end）"
          />
          <Note>
            口径：battle_start/battle_end 按 btype 联立；胜率 = 胜 / (胜 + 负)，放弃不计入分母；中断 = 有 start 无 end（中途退出/读档/闪退），中断率 = 中断 / start 数；「历练地图」只在通关时上报 end，其中断≈未通关。
          </Note>
        </ReportCard>
        <ReportCard title="事务/派遣成功率（按事务）" testId="card-dispatches">
          <ReportTable
            rowKey={(r) => r.oa}
            columns={dispatchColumns}
            rows={list(report.dispatches)}
            empty="暂无事务数据（需要客户端上报 dispatch_finish）"
            pagination={{ pageSize: 10, hideOnSinglePage: true, showSizeChanger: false }}
          />
          <Note>
            口径：dispatch_finish 事件按事务名聚合（谈判交涉、互不交战、提亲、招揽弟子等门派/弟子事务）， 客户端在月结汇总收口处上报，与玩家月报里看到的成败一致；次数 Top 50。
          </Note>
        </ReportCard>
      </CardGrid>

      <SectionTitle title="内容触达与选择" subtitle="做的剧情有没有人玩，分支选项有没有没人选的" />
      <ReportCard title="剧情/奇遇触达 + 选项偏好" testId="card-stories">
        <Table
          size="small"
          rowKey={(r) => r.story_id}
          columns={storyColumns(choices)}
          dataSource={stories}
          pagination={{ pageSize: 10, showSizeChanger: false }}
          expandable={{
            rowExpandable: (r) => choices.has(r.story_id),
            expandedRowRender: (r) => <ChoiceBars options={choices.get(r.story_id) ?? []} />,
          }}
          locale={{ emptyText: '暂无剧情数据（需要客户端上报 story_event_start/end）' }}
        />
        <Note>
          口径：story_event_start / story_event_end 按剧情 ID 聚合，触发数 Top 50；选项偏好来自 story_choice_made（展开行），占比按该剧情内选项总次数归一。
        </Note>
      </ReportCard>
    </div>
  );
}

// The gameplay report page.
export default function Gameplay() {
  return <ReportFrame load={getGameplay}>{(report) => <GameplayReport report={report} />}</ReportFrame>;
}
