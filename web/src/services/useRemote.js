import { useCallback, useEffect, useState } from 'react';

// Runs `load()` on mount and whenever `deps` change, and again on `retry()`. Yields the latest
// answer as `data`, the failure of the latest call as `error` (null after a success), and
// `loading` while a call runs. A failure keeps the previous data, so a page can tell "the call
// failed" from "the answer is empty"; answers of superseded calls are dropped.
export default function useRemote(load, deps) {
  const [attempt, setAttempt] = useState(0);
  const [state, setState] = useState({ data: undefined, error: null, loading: true });

  useEffect(() => {
    let alive = true;
    setState((s) => ({ ...s, loading: true }));
    Promise.resolve()
      .then(load)
      .then(
        (data) => alive && setState({ data, error: null, loading: false }),
        (error) => alive && setState((s) => ({ data: s.data, error, loading: false })),
      );
    return () => {
      alive = false;
    };
    // `load` is a fresh closure on every render; `deps` say when it asks for something new.
  }, [...deps, attempt]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return { ...state, retry };
}
