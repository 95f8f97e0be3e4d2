import { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { alertsApi, CuInfo, FieldError, systemsApi } from "./api";
import { DOCS, SEVERITY_ERROR, SEVERITY_FATAL, SEVERITY_WARNING } from "./constants";
import { handleUnauthorized, useLoad } from "./hooks";
import { errorText } from "./rpc";
import { navigate } from "./router";
import { getConfig, getUser, isAdmin } from "./session";

export function Link(props: { href: string; children: ComponentChildren; class?: string; title?: string }) {
  return (
    <a
      href={props.href}
      class={props.class}
      title={props.title}
      onClick={(e) => {
        if (e.ctrlKey || e.metaKey || e.shiftKey || e.button !== 0) return;
        e.preventDefault();
        navigate(props.href);
      }}
    >
      {props.children}
    </a>
  );
}

export function Spinner(props: { text?: string }) {
  return (
    <span class="spinner" role="status" aria-live="polite">
      <span class="spinner-dot" aria-hidden="true" />
      {props.text ?? "Loading..."}
    </span>
  );
}

export function ErrorPage(props: { error: unknown }) {
  return (
    <div class="error-page" role="alert">
      <p>Error occurred: {errorText(props.error)}</p>
      <button type="button" onClick={() => navigate("/")}>Back</button>
    </div>
  );
}

export function InlineError(props: { text: string | null }) {
  return props.text ? <p class="inline-error" role="alert">{props.text}</p> : null;
}

export function FieldErrors(props: { errors: FieldError[] | undefined }) {
  if (!props.errors || props.errors.length === 0) return null;
  return (
    <ul class="inline-error" role="alert">
      {props.errors.map((e) => <li key={e.field + e.message}>{e.field ? `${e.field}: ` : ""}{e.message}</li>)}
    </ul>
  );
}

// Shows `children` once the load finished; a progress state before, the error page on failure.
export function Loading<T>(props: { load: { data: T | null; error: unknown; loading: boolean }; children: (d: T) => JSX.Element }) {
  const { data, error, loading } = props.load;
  if (error) return <ErrorPage error={error} />;
  if (loading || data === null) return <Spinner />;
  return props.children(data);
}

// A menu that opens on click and on Enter/Space and closes on Escape or a click elsewhere.
function Menu(props: { label: ComponentChildren; children: ComponentChildren; class?: string; testId?: string }) {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const close = (e: Event) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener("click", close);
    return () => document.removeEventListener("click", close);
  }, [open]);
  return (
    <div class={`menu ${props.class ?? ""}`} ref={ref} data-testid={props.testId}
      onKeyDown={(e) => { if (e.key === "Escape") setOpen(false); }}>
      <button type="button" aria-haspopup="true" aria-expanded={open} onClick={() => setOpen(!open)}>
        {props.label}
      </button>
      {open && <div class="menu-items" onClick={() => setOpen(false)}>{props.children}</div>}
    </div>
  );
}

// Updated after each lifecycle action; every indicator on the page listens.
type CuListener = (info: CuInfo) => void;
const cuListeners = new Set<CuListener>();
export async function refreshCu(): Promise<void> {
  try {
    const info = await systemsApi.cuInfo();
    cuListeners.forEach((l) => l(info));
  } catch (e) {
    handleUnauthorized(e);
  }
}

function CuIndicator() {
  const [info, setInfo] = useState<CuInfo | null>(null);
  useEffect(() => {
    cuListeners.add(setInfo);
    void refreshCu();
    return () => void cuListeners.delete(setInfo);
  }, []);
  const mine = info?.systemsConsumptionInfo ?? [];
  return (
    <Menu label={<span data-testid="cu-indicator">CU: {info ? info.consumedCu : "…"} / ∞</span>}>
      <div class="menu-text">Consumed by all users: {info?.consumedCu ?? 0} CU</div>
      <div class="menu-text">Available: unlimited</div>
      {mine.length === 0 ? <div class="menu-text">No active systems</div> :
        mine.map((s) => <Link key={s.systemId} href={`/systems/${s.systemId}`}>{s.systemName}: {s.cu} CU</Link>)}
    </Menu>
  );
}

export function alertLevel(severities: number[]): "fatal" | "error" | "neutral" {
  if (severities.some((s) => s >= SEVERITY_FATAL)) return "fatal";
  if (severities.some((s) => s >= SEVERITY_WARNING)) return "error";
  return "neutral";
}

function AlertIndicator() {
  const load = useLoad(() => alertsApi.list(), [], true);
  const [failure, setFailure] = useState<string | null>(null);
  const alerts = load.data?.alerts ?? [];
  const level = alertLevel(alerts.map((a) => a.severity));
  const severityName = (s: number) => (s >= SEVERITY_FATAL ? "fatal" : s >= SEVERITY_ERROR ? "error" : s >= SEVERITY_WARNING ? "warning" : "info");
  return (
    <Menu class={`alerts alerts-${level}`} label={<span data-testid="alert-indicator">Alerts ({alerts.length})</span>}>
      {load.loading && !load.data ? <div class="menu-text">Loading...</div> :
        alerts.length === 0 ? <div class="menu-text">No alerts</div> :
          alerts.map((a) => (
            <div key={a.id} class={`alert alert-${severityName(a.severity)}`}>
              <span>{a.systemName ? `${a.systemName}: ` : ""}{a.message}</span>
              {a.dismissable && (
                <button type="button" onClick={async (e) => {
                  e.stopPropagation();
                  try {
                    await alertsApi.dismiss(a.id);
                    setFailure(null);
                    load.reload();
                  } catch (err) {
                    if (!handleUnauthorized(err)) setFailure(errorText(err));
                  }
                }}>Dismiss</button>
              )}
            </div>
          ))}
      {failure && <div class="inline-error">{failure}</div>}
    </Menu>
  );
}

export function Layout(props: { children: ComponentChildren }) {
  const user = getUser();
  const admin = isAdmin(user);
  const config = getConfig();
  const python = config.pythonClientUrl;
  const adminCloud = !config.awsEnabled && config.azureEnabled ? "azure" : "aws";
  return (
    <div class="app">
      <nav class="topbar" aria-label="Main">
        <Link href="/" class="brand"><img src="/dist/images/corvik_logo.png" alt="" />Corvik</Link>
        <Link href="/systems">Systems</Link>
        {admin && (
          <Menu label="Administration" testId="admin-menu">
            <Link href={`/admin/${adminCloud}/system-types`}>System Types</Link>
            <Link href={`/admin/${adminCloud}/images`}>Images</Link>
            <Link href="/admin/systems">Systems</Link>
            <Link href="/admin/experiments">Experiments</Link>
            <Link href="/admin/azure/tags">Tags</Link>
            <Link href="/admin/users">Users</Link>
            <Link href="/admin/edit-config-toml">Edit config.toml</Link>
            <div class="menu-heading">Corvik</div>
            <Link href="/admin/check-updates">Check Updates</Link>
            <a href="/board" target="_blank" rel="noopener">Stats Board</a>
            <Link href="/admin/logs">Logs</Link>
            <Link href="/admin/about">About</Link>
          </Menu>
        )}
        <span class="spacer" />
        <Menu label="Help">
          <a href={DOCS.user} target="_blank" rel="noopener">User documentation</a>
          <a href={DOCS.product} target="_blank" rel="noopener">Product documentation</a>
          <a href={DOCS.site} target="_blank" rel="noopener">Web site</a>
          {admin && <a href={DOCS.admin} target="_blank" rel="noopener">Administration guide</a>}
        </Menu>
        <AlertIndicator />
        <CuIndicator />
        <Menu label={user?.name ?? "User"} testId="user-menu">
          <div class="menu-text">{user?.name}<br />{user?.email}</div>
          <Link href="/api-keys">API Keys</Link>
          <a href={location.origin + python}>Download Python Client</a>
          <Link href="/logout">Logout</Link>
        </Menu>
      </nav>
      <main>{props.children}</main>
    </div>
  );
}

export function Field(props: { label: string; children: ComponentChildren }) {
  return <label class="field"><span>{props.label}</span>{props.children}</label>;
}
