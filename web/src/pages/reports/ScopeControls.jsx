import { Select } from 'antd';
import { useEffect, useState } from 'react';
import { getVersions } from './api';

export const SCOPE_OPTIONS = [
  { value: 'player', label: '真实玩家' },
  { value: 'all', label: '含测试数据' },
];

// "全部版本" for the empty version, then each known version.
export function versionOptions(versions) {
  return [{ value: '', label: '全部版本' }, ...(versions ?? []).map((v) => ({ value: v, label: v }))];
}

// The app versions seen, for the version selector; none when they cannot be loaded.
export function useVersions() {
  const [versions, setVersions] = useState([]);
  useEffect(() => {
    getVersions()
      .then((list) => setVersions(Array.isArray(list) ? list : []))
      .catch(() => setVersions([]));
  }, []);
  return versions;
}

// The version and scope selectors shared by the dashboard and the report pages.
export function ScopeControls({ versions, version, onVersion, scope, onScope }) {
  return (
    <>
      <Select
        style={{ minWidth: 130 }}
        value={version}
        onChange={onVersion}
        options={versionOptions(versions)}
        data-testid="version-select"
      />
      <Select style={{ width: 120 }} value={scope} onChange={onScope} options={SCOPE_OPTIONS} data-testid="scope-select" />
    </>
  );
}
