// Display names of the battle types and buildings; unknown ids are shown as sent.

export const BATTLE_TYPES = {
  oa_duel: '比武切磋（OA）',
  fight_scene: '单挑/复仇战',
  random_map: '历练地图',
  school_fight: '门派战',
  mutli_battle: '门派吞并战（多人）',
  sl_fight: '轮回战（爬塔）',
};

export const BUILDINGS = {
  WCD: '无尘殿',
  BGL: '布告栏',
  XF: '厢房',
  ZY: '宅院',
  CS: '茶室',
  LWC: '练武场',
  BGS: '闭关室',
  NWT: '内务堂',
  NCJG: '藏经阁',
  JXT: '聚贤厅',
  LDF: '炼丹房',
  ZZP: '铸造铺',
  GWT: '公务堂',
  BWLT: '比武擂台',
  ZFS: '阵法所',
  JSL: '敬师楼',
  SP: '商铺',
  WTC: '委托处',
  YKT: '迎客亭',
  CK: '仓库',
  NT: '农田',
  YP: '药圃',
  KC: '矿场',
  HZ: '货站',
  MF: '木坊',
  BF: '病房',
  JZ: '剑冢',
  XC: '血池',
  TTT: '通天塔',
};

const own = (table, key) => (Object.prototype.hasOwnProperty.call(table, key) ? table[key] : key);

export const battleLabel = (btype) => own(BATTLE_TYPES, btype);
export const buildingLabel = (id) => own(BUILDINGS, id);

// The choice rows grouped by story, in the order received; each option with its share of
// the story's total choice count.
export function groupChoices(choices) {
  const byStory = new Map();
  for (const c of Array.isArray(choices) ? choices : []) {
    if (!byStory.has(c.story_id)) byStory.set(c.story_id, []);
    byStory.get(c.story_id).push(c);
  }
  const out = new Map();
  for (const [story, rows] of byStory) {
    const total = rows.reduce((acc, r) => acc + (Number(r.count) || 0), 0);
    out.set(
      story,
      rows.map((r) => ({
        option_id: r.option_id,
        count: Number(r.count) || 0,
        share: total > 0 ? ((Number(r.count) || 0) * 100) / total : 0,
      })),
    );
  }
  return out;
}
