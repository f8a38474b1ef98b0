import { describe, expect, it } from 'vitest';
import { battleLabel, buildingLabel, groupChoices } from './labels';

describe('gameplay labels', () => {
  it('names known battle types and buildings and shows unknown ones as sent', () => {
    expect([battleLabel('mutli_battle'), battleLabel('boss_rush')]).toEqual(['门派吞并战（多人）', 'boss_rush']);
    expect([buildingLabel('NCJG'), buildingLabel('XYZ'), buildingLabel('toString')]).toEqual(['藏经阁', 'XYZ', 'toString']);
  });

  it('groups choices by story in the order received with their shares', () => {
    const grouped = groupChoices([
      { story_id: 's2', option_id: 'a', count: 3 },
      { story_id: 's1', option_id: 'x', count: 1 },
      { story_id: 's2', option_id: 'b', count: 1 },
    ]);
    expect([...grouped.keys()]).toEqual(['s2', 's1']);
    expect(grouped.get('s2')).toEqual([
      { option_id: 'a', count: 3, share: 75 },
      { option_id: 'b', count: 1, share: 25 },
    ]);
    expect(grouped.get('s1')).toEqual([{ option_id: 'x', count: 1, share: 100 }]);
  });
});
