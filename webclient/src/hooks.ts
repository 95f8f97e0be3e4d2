import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { isUnauthorized, RpcError } from "./rpc";
import { navigate } from "./router";
import { signOut } from "./session";

export const REFRESH_MS = 5000;

// An unauthorised answer anywhere ends the session.
export function handleUnauthorized(e: unknown): boolean {
  if (!isUnauthorized(e)) return false;
  signOut();
  navigate("/login", true);
  return true;
}

export interface Loaded<T> {
  data: T | null;
  error: unknown;
  loading: boolean;
  reload: () => void;
  stopRefreshing: () => void;
}

// Loads when shown and, with `refresh`, again every 5 seconds while shown. A failed refresh keeps
// the data shown before; the first failure is the view's error.
export function useLoad<T>(fn: () => Promise<T>, deps: unknown[], refresh = false): Loaded<T> {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const stopped = useRef(false);
  const [tick, setTick] = useState(0);

  useEffect(() => {
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    stopped.current = false;
    const run = async (first: boolean) => {
      try {
        const d = await fn();
        if (!alive) return;
        setData(d);
        setError(null);
      } catch (e) {
        if (!alive || handleUnauthorized(e)) return;
        if (first) setError(e);
      } finally {
        if (alive && first) setLoading(false);
      }
      if (alive && refresh && !stopped.current) timer = setTimeout(() => void run(false), REFRESH_MS);
    };
    setLoading(true);
    void run(true);
    return () => {
      alive = false;
      if (timer) clearTimeout(timer);
    };
  }, [...deps, tick]);

  return {
    data, error, loading,
    reload: useCallback(() => setTick((t) => t + 1), []),
    stopRefreshing: useCallback(() => { stopped.current = true; }, []),
  };
}

export interface Action {
  busy: string | null;
  error: string | null;
  run: (label: string, fn: () => Promise<void>) => Promise<boolean>;
  clear: () => void;
}

// One action at a time per place on the page; its failure is shown at that place.
export function useAction(onFailedPrecondition?: () => void): Action {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (label: string, fn: () => Promise<void>) => {
    setBusy(label);
    setError(null);
    try {
      await fn();
      return true;
    } catch (e) {
      if (handleUnauthorized(e)) return false;
      if (e instanceof RpcError && e.code === "failed_precondition") onFailedPrecondition?.();
      setError((e as Error).message || String(e));
      return false;
    } finally {
      setBusy(null);
    }
  }, [onFailedPrecondition]);
  return { busy, error, run, clear: useCallback(() => setError(null), []) };
}
