import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { adminSystemsApi, Alert, alertsApi, configApi, FieldError, System, systemsApi, TagData, usersApi } from "../api";
import { Field, FieldErrors, InlineError, Link, Loading, Spinner, refreshCu } from "../components";
import {
  CLOUDS, CONFIG_STATUS, DISK_SIZE_MAX_GB, DISK_SIZE_MIN_GB, FAILED, loginUserFor, PRODUCT_STATUS, PRODUCTS, SSH_AAD, SSH_CUSTOM, SSH_STATIC,
  STARTED, STOPPED, statusText, SYSTEM_STATUS, TAG_INPUT_TYPES, TERMINATED, VM_STATUS,
} from "../constants";
import { useAction, useLoad } from "../hooks";
import { isUnauthorized, serviceOrigin } from "../rpc";
import { navigate } from "../router";
import { getToken, getUser } from "../session";

type LifecycleMethod = "Start" | "Stop" | "Reboot" | "RestartZul" | "Fail" | "Destroy";
const ACTIONS: { method: LifecycleMethod; label: string; busy: string; when: (s: System) => boolean; confirm?: string }[] = [
  { method: "Start", label: "Start", busy: "Starting...", when: (s) => s.status === STOPPED },
  { method: "Stop", label: "Stop", busy: "Stopping...", when: (s) => s.status === STARTED },
  { method: "Reboot", label: "Reboot", busy: "Rebooting...", when: (s) => s.status === STARTED },
  { method: "RestartZul", label: "Restart product", busy: "Restarting...", when: (s) => s.status === STARTED },
  { method: "Fail", label: "Mark failed", busy: "Failing...", when: (s) => s.canFail, confirm: "Mark this system as failed?" },
  {
    method: "Destroy", label: "Destroy", busy: "Destroying...",
    when: (s) => s.status === STOPPED || s.status === STARTED || s.status === FAILED,
    confirm: "Destroy this system? Its data will be lost.",
  },
];

// Runs one lifecycle method; an OperationError in the answer counts as a failure at this place.
export function LifecycleButtons(props: { system: System; onDone: () => void; onRefused: () => void }) {
  const action = useAction(props.onRefused);
  const s = props.system;
  return (
    <div class="actions">
      {action.busy ? <Spinner text={action.busy} /> : ACTIONS.filter((a) => a.when(s) && !s.inTransition).map((a) => (
        <button type="button" key={a.method} onClick={() => {
          if (a.confirm && !confirm(a.confirm)) return;
          void action.run(a.busy, async () => {
            const res = await systemsApi.action(a.method, s.id);
            void refreshCu();
            const problem = res.error?.message || res.validationErrors?.map((v) => v.message).join("; ");
            if (problem) throw new Error(problem);
            props.onDone();
          });
        }}>{a.label}</button>
      ))}
      {s.inTransition && !action.busy && <Spinner text={statusText(SYSTEM_STATUS, s.status)} />}
      <InlineError text={action.error} />
    </div>
  );
}

// The alerts are a side dish of a systems page: when they cannot be read, the page still shows the
// systems (the alert indicator shows the failure).
async function alertsBySystem(): Promise<Map<string, Alert[]>> {
  const bySystem = new Map<string, Alert[]>();
  try {
    for (const a of (await alertsApi.list()).alerts ?? []) {
      if (a.systemId) bySystem.set(a.systemId, [...(bySystem.get(a.systemId) ?? []), a]);
    }
  } catch (e) {
    if (isUnauthorized(e)) throw e;
  }
  return bySystem;
}

// Why a system is where it is: the undismissed alerts about it, newest first.
function SystemAlerts(props: { alerts: Alert[] | undefined; latestOnly?: boolean }) {
  const alerts = props.latestOnly ? (props.alerts ?? []).slice(0, 1) : props.alerts ?? [];
  if (alerts.length === 0) return null;
  return (
    <ul class="system-alerts inline-error" data-testid="system-alerts">
      {alerts.map((a) => <li key={a.id}>{formatTime(a.created)}{formatTime(a.created) ? ": " : ""}{a.message}</li>)}
    </ul>
  );
}

function SystemRow(props: { system: System; alerts?: Alert[]; onDone: () => void; onRefused: () => void; showOwner?: boolean }) {
  const s = props.system;
  return (
    <tr>
      <td><Link href={`/systems/${s.id}`}>{s.name}</Link></td>
      {props.showOwner && <td>{s.ownerName}</td>}
      <td>{PRODUCTS[s.product] ?? s.product}</td>
      <td>{s.version}</td>
      <td>{CLOUDS[s.cloud] ?? s.cloud}</td>
      <td>{s.instanceType}</td>
      <td><span data-testid="system-status">{statusText(SYSTEM_STATUS, s.status)}</span>
        {s.status === FAILED && <SystemAlerts alerts={props.alerts} latestOnly />}</td>
      <td>{s.defaultUrl && s.status === STARTED ? <a href={s.defaultUrl} target="_blank" rel="noopener">Open</a> : null}</td>
      <td><LifecycleButtons system={s} onDone={props.onDone} onRefused={props.onRefused} /></td>
    </tr>
  );
}

export function SystemsList() {
  const load = useLoad(async () => {
    const [list, alerts] = await Promise.all([systemsApi.list(), alertsBySystem()]);
    return { ...list, alerts };
  }, [], true);
  return (
    <Loading load={load}>{(d) => (
      <section>
        <header class="page-header">
          <h1>Systems</h1>
          {d.canLaunch && (
            <div class="actions">
              {d.zulAvailable && <Link class="button" href="/system/zul/cloud-select">New Zulcraft</Link>}
              {d.brisel3Available && <Link class="button" href="/system/brisel-3/cloud-select">New Brisel-3</Link>}
              {d.storageAvailable && <Link class="button" href="/system/storage/cloud-select">New Brisel Storage</Link>}
            </div>
          )}
        </header>
        {(d.systems ?? []).length === 0 ? <p>You have no systems.</p> : (
          <table>
            <thead><tr><th>Name</th><th>Product</th><th>Image</th><th>Cloud</th><th>Type</th><th>Status</th><th /><th>Actions</th></tr></thead>
            <tbody>
              {(d.systems ?? []).filter((s) => s.status !== TERMINATED).map((s) =>
                <SystemRow key={s.id} system={s} alerts={d.alerts.get(s.id)} onDone={load.reload} onRefused={load.stopRefreshing} />)}
            </tbody>
          </table>
        )}
      </section>
    )}</Loading>
  );
}

export function CloudSelect(props: { product: string }) {
  const load = useLoad(() => configApi.enabledClouds(), []);
  return (
    <Loading load={load}>{(d) => {
      const clouds = [d.awsEnabled && "aws", d.azureEnabled && "azure"].filter(Boolean) as string[];
      return (
        <section>
          <h1>New {PRODUCTS[props.product] ?? props.product}: choose a cloud</h1>
          {clouds.length === 0 ? <p>No cloud is enabled.</p> : (
            <div class="actions">
              {clouds.map((c) => <Link key={c} class="button" href={`/system/new/${c}/${props.product}`}>{CLOUDS[c]}</Link>)}
            </div>
          )}
        </section>
      );
    }}</Loading>
  );
}

export function NewSystem(props: { cloud: string; product: string }) {
  const load = useLoad(() => adminSystemsApi.createFormData(props.cloud), [props.cloud]);
  const [form, setForm] = useState({ name: "", imageId: "", instanceTypeId: "", diskSizeGb: String(DISK_SIZE_MIN_GB), idleInterval: "60", storageSystemId: "" });
  const [tags, setTags] = useState<Record<string, string>>({});
  const [fieldErrors, setFieldErrors] = useState<FieldError[]>([]);
  const action = useAction();
  const set = (k: keyof typeof form) => (e: Event) => setForm({ ...form, [k]: (e.currentTarget as HTMLInputElement).value });
  return (
    <Loading load={load}>{(d) => {
      const versions = (d.productVersions ?? []).filter((v) => !v.product || v.product === props.product);
      const submit = async (e: Event) => {
        e.preventDefault();
        const local: FieldError[] = [];
        if (!form.name.trim()) local.push({ field: "name", message: "Name must be set." });
        if (!(form.imageId || versions[0]?.value)) local.push({ field: "version", message: "Version must be selected." });
        if (!(form.instanceTypeId || d.systemTypes?.[0]?.id)) local.push({ field: "system type", message: "System type must be selected." });
        setFieldErrors(local);
        if (local.length) return;
        const tagData: TagData[] = (d.tags ?? []).map((t) => ({ tagId: t.id, value: tags[t.id] ?? t.defaultValue }));
        await action.run("Creating...", async () => {
          const res = await systemsApi.create({
            name: form.name.trim(), imageId: form.imageId || versions[0].value,
            instanceTypeId: form.instanceTypeId || d.systemTypes[0].id,
            diskSizeGb: Number(form.diskSizeGb), idleInterval: Number(form.idleInterval), tags: tagData,
            storageSystemId: form.storageSystemId,
          });
          void refreshCu();
          if (res.validationErrors?.length) {
            setFieldErrors(res.validationErrors);
            return;
          }
          navigate(res.id ? `/systems/${res.id}` : "/systems");
        });
      };
      const busy = action.busy !== null;
      return (
        <section>
          <h1>New {PRODUCTS[props.product] ?? props.product} on {CLOUDS[props.cloud] ?? props.cloud}</h1>
          <form class="form" onSubmit={submit} noValidate>
            <Field label="Name"><input name="name" value={form.name} onInput={set("name")} disabled={busy} autoFocus /></Field>
            <Field label="Version">
              <select name="version" value={form.imageId || versions[0]?.value} onChange={set("imageId")} disabled={busy}>
                {versions.map((v) => <option key={v.value} value={v.value}>{v.version}</option>)}
              </select>
            </Field>
            <Field label="System type">
              <select name="systemType" value={form.instanceTypeId || d.systemTypes?.[0]?.id} onChange={set("instanceTypeId")} disabled={busy}>
                {(d.systemTypes ?? []).map((t) => <option key={t.id} value={t.id}>{t.text}{t.gpu ? " (GPU)" : ""} – ${t.price.toFixed(2)}/h</option>)}
              </select>
            </Field>
            <Field label={`Disk size (GB, ${DISK_SIZE_MIN_GB} to ${DISK_SIZE_MAX_GB})`}>
              <input name="diskSize" type="number" min={DISK_SIZE_MIN_GB} max={DISK_SIZE_MAX_GB} value={form.diskSizeGb} onInput={set("diskSizeGb")} disabled={busy} />
            </Field>
            <Field label="Idle time-out (minutes, -1 for none)"><input name="idleInterval" type="number" value={form.idleInterval} onInput={set("idleInterval")} disabled={busy} /></Field>
            {(d.tags ?? []).map((t) => (
              <Field key={t.id} label={t.label + (t.required ? " *" : "")}>
                {t.inputType === "checkbox" ? (
                  <input name={`tag-${t.label}`} type="checkbox" checked={(tags[t.id] ?? t.defaultValue) === "true"} disabled={busy}
                    onChange={(e) => setTags({ ...tags, [t.id]: String(e.currentTarget.checked) })} />
                ) : (
                  <input name={`tag-${t.label}`} type={TAG_INPUT_TYPES.includes(t.inputType) ? t.inputType : "text"}
                    value={tags[t.id] ?? t.defaultValue} disabled={busy} onInput={(e) => setTags({ ...tags, [t.id]: e.currentTarget.value })} />
                )}
              </Field>
            ))}
            {props.product !== "storage" && (d.storageSystems ?? []).length > 0 && (
              <Field label="Storage">
                <select name="storage" value={form.storageSystemId} onChange={set("storageSystemId")} disabled={busy}>
                  <option value="">None</option>
                  {d.storageSystems.map((s) => <option key={s.id} value={s.id}>{s.name}</option>)}
                </select>
              </Field>
            )}
            <FieldErrors errors={fieldErrors} />
            <InlineError text={action.error} />
            <div class="actions">
              <button type="submit" disabled={busy}>{busy ? "Creating..." : "Create"}</button>
              <Link href="/systems">Cancel</Link>
            </div>
          </form>
        </section>
      );
    }}</Loading>
  );
}

export function sshCommand(s: System, viewerId: string, viewerEmail: string): { keyLink: boolean; command: string } | null {
  if (!s.ipAddress) return null;
  const loginUser = loginUserFor(s.cloud);
  if (s.owner !== viewerId || s.sshAuthMethod === SSH_CUSTOM) {
    return { keyLink: true, command: `ssh -i ${s.name}.id_rsa ${loginUser}@${s.ipAddress}` };
  }
  if (s.sshAuthMethod === SSH_AAD) return { keyLink: false, command: `ssh -l ${viewerEmail} ${s.ipAddress}` };
  if (s.sshAuthMethod === SSH_STATIC) return { keyLink: false, command: `ssh -i corvik-key.pem ${loginUser}@${s.ipAddress}` };
  return null;
}

export function sshKeyUrl(systemId: string): string {
  return `${serviceOrigin()}/ssh-keys/${systemId}?token=${encodeURIComponent(getToken() ?? "")}`;
}

function formatTime(v: string | number): string {
  const n = Number(v);
  if (!n) return "";
  return new Date(n > 1e12 ? n : n * 1000).toLocaleString();
}

export function SystemDetails(props: { systemId: string }) {
  const load = useLoad(async () => {
    const [got, alerts] = await Promise.all([systemsApi.get(props.systemId), alertsBySystem()]);
    return { ...got, alerts: alerts.get(props.systemId) ?? [] };
  }, [props.systemId], true);
  const idle = useAction();
  const [hours, setHours] = useState("1");
  const user = getUser();
  return (
    <Loading load={load}>{(d) => {
      const s = d.system;
      if (!s) return <section><h1>System not found</h1></section>;
      const ssh = sshCommand(s, user?.id ?? "", user?.email ?? "");
      const idleResult = async (p: Promise<{ error?: { message: string } | null; validationErrors?: FieldError[] }>) => {
        const r = await p;
        const problem = r.error?.message || r.validationErrors?.map((v) => v.message).join("; ");
        if (problem) throw new Error(problem);
        load.reload();
      };
      return (
        <section>
          <header class="page-header"><h1>{s.name}</h1>
            <LifecycleButtons system={s} onDone={load.reload} onRefused={load.stopRefreshing} /></header>
          <dl class="details">
            <dt>Status</dt><dd data-testid="system-status">{statusText(SYSTEM_STATUS, s.status)}</dd>
            <dt>Product</dt><dd>{PRODUCTS[s.product] ?? s.product} ({statusText(PRODUCT_STATUS, s.productStatus)})</dd>
            <dt>Image</dt><dd>{s.version}</dd>
            <dt>Machine</dt><dd>{s.instanceType}{s.gpu ? " (GPU)" : ""}, {s.diskSizeGb ?? 0} GB disk, {statusText(VM_STATUS, s.vmStatus)}</dd>
            <dt>Cloud</dt><dd>{CLOUDS[s.cloud] ?? s.cloud}</dd>
            <dt>Owner</dt><dd>{s.ownerName}</dd>
            <dt>Address</dt><dd>{s.ipAddress || "—"}</dd>
            <dt>config.toml</dt><dd>{statusText(CONFIG_STATUS, s.configTomlStatus)}</dd>
            <dt>Idle time-out</dt><dd>{s.idleTimeoutInterval < 0 ? "none" : `${s.idleTimeoutInterval} minutes`}{s.idleTimeout ? `, stops at ${formatTime(s.idleTimeout)}` : ""}</dd>
            <dt>Cost</dt><dd>${(s.currentSessionCost ?? 0).toFixed(2)} this session, ${(s.previousSessionsCost ?? 0).toFixed(2)} before</dd>
            {(d.tags ?? []).map((t) => <Fragment key={t.tagId}><dt>{t.label}</dt><dd>{t.value}</dd></Fragment>)}
            {s.storageSystemUrl && <><dt>Storage</dt><dd><a href={s.storageSystemUrl} target="_blank" rel="noopener">{s.storageSystemUrl}</a></dd></>}
            {(s.urls ?? []).length > 0 && <><dt>Links</dt><dd>{s.urls.map((u) => <div key={u}><a href={u} target="_blank" rel="noopener">{u}</a></div>)}</dd></>}
            {s.username && <><dt>Product login</dt><dd>{s.username}</dd></>}
          </dl>
          {ssh && (
            <div class="ssh">
              <h2>SSH</h2>
              {ssh.keyLink && <a data-testid="ssh-key-link" href={sshKeyUrl(s.id)}
                title="Download ssh key for this system. Please do not forget to chmod the downloaded file.">Download SSH key</a>}
              <pre data-testid="ssh-command">{ssh.command}</pre>
            </div>
          )}
          <SystemAlerts alerts={d.alerts} />
          {/* What the service accepts: configuration and idle time-out of a started system, scaling of a stopped one. */}
          {!s.inTransition && (s.status === STARTED || s.status === STOPPED) && (
            <div class="actions">
              {s.status === STARTED && s.product === "zul" && <Link class="button" href={`/systems/${s.id}/edit-config-toml`}>Edit config.toml</Link>}
              {s.status === STOPPED && <Link class="button" href={`/systems/${s.id}/scale`}>Scale</Link>}
              {s.status === STARTED && <Link class="button" href={`/systems/${s.id}/edit-idle-timeout`}>Edit idle time-out</Link>}
            </div>
          )}
          {s.status === STARTED && (
            <div class="actions">
              <button type="button" disabled={idle.busy !== null}
                onClick={() => void idle.run("Refreshing...", () => idleResult(systemsApi.action("RefreshIdleTimeout", s.id)))}>
                Refresh idle time-out</button>
              <label class="inline">Extend by <input type="number" min={1} value={hours} onInput={(e) => setHours(e.currentTarget.value)} /> hours</label>
              <button type="button" disabled={idle.busy !== null}
                onClick={() => void idle.run("Extending...", () => idleResult(systemsApi.extendTimeout(s.id, Number(hours))))}>Extend</button>
              {idle.busy && <Spinner text={idle.busy} />}
              <InlineError text={idle.error} />
            </div>
          )}
          {(d.models ?? []).length > 0 && <ModelsTable models={d.models} />}
        </section>
      );
    }}</Loading>
  );
}

export function ModelsTable(props: { models: { id: string; systemName: string; ownerEmail?: string; description: string; dataset: string; target: string; score: number; scorer: string; progress: number }[]; showOwner?: boolean }) {
  return (
    <table>
      <thead><tr><th>System</th>{props.showOwner && <th>Owner</th>}<th>Description</th><th>Dataset</th><th>Target</th><th>Scorer</th><th>Score</th><th>Progress</th></tr></thead>
      <tbody>{props.models.map((m) => (
        <tr key={m.id}><td>{m.systemName}</td>{props.showOwner && <td>{m.ownerEmail}</td>}<td>{m.description}</td><td>{m.dataset}</td>
          <td>{m.target}</td><td>{m.scorer}</td><td>{Number(m.score).toFixed(4)}</td><td>{Math.round(Number(m.progress) * 100)}%</td></tr>
      ))}</tbody>
    </table>
  );
}

// A one-field form that keeps its input after a refusal; `save` throws the refusal's text.
function EditForm(props: { title: string; label: string; initial: string; multiline?: boolean; type?: string; save: (v: string) => Promise<void>; back: string; children?: preact.ComponentChildren }) {
  const [value, setValue] = useState(props.initial);
  const action = useAction();
  const busy = action.busy !== null;
  return (
    <section>
      <h1>{props.title}</h1>
      <form class="form" noValidate onSubmit={(e) => {
        e.preventDefault();
        void action.run("Saving...", async () => {
          await props.save(value);
          navigate(props.back);
        });
      }}>
        <Field label={props.label}>
          {props.children ? <select value={value} onChange={(e) => setValue(e.currentTarget.value)} disabled={busy}>{props.children}</select> :
            props.multiline ? <textarea rows={20} value={value} onInput={(e) => setValue(e.currentTarget.value)} disabled={busy} /> :
              <input type={props.type ?? "text"} value={value} onInput={(e) => setValue(e.currentTarget.value)} disabled={busy} />}
        </Field>
        <InlineError text={action.error} />
        <div class="actions">
          <button type="submit" disabled={busy}>{busy ? "Saving..." : "Save"}</button>
          <Link href={props.back}>Cancel</Link>
        </div>
      </form>
    </section>
  );
}

function check(r: { error?: { message: string } | null; validationErrors?: FieldError[] }): void {
  const problem = r.error?.message || r.validationErrors?.map((v) => (v.field ? `${v.field}: ` : "") + v.message).join("; ");
  if (problem) throw new Error(problem);
}

export function EditSystemConfigToml(props: { systemId: string }) {
  const load = useLoad(() => systemsApi.get(props.systemId), [props.systemId]);
  return <Loading load={load}>{(d) => (
    <EditForm title={`config.toml of ${d.system?.name ?? ""}`} label="config.toml" multiline initial={d.system?.configToml ?? ""}
      back={`/systems/${props.systemId}`} save={async (v) => check(await systemsApi.updateConfigToml(props.systemId, v))} />
  )}</Loading>;
}

export function ScaleSystem(props: { systemId: string }) {
  const load = useLoad(() => adminSystemsApi.scaleFormData(props.systemId), [props.systemId]);
  return <Loading load={load}>{(d) => (d.systemTypes ?? []).length === 0 ? (
    <section>
      <h1>Scale system</h1>
      <p role="status">There is no other system type this system can be scaled to.</p>
      <Link href={`/systems/${props.systemId}`}>Back</Link>
    </section>
  ) : (
    <EditForm title="Scale system" label="System type" initial={d.systemTypes?.[0]?.id ?? ""} back={`/systems/${props.systemId}`}
      save={async (v) => { check(await systemsApi.scale(props.systemId, v)); void refreshCu(); }}>
      {(d.systemTypes ?? []).map((t) => <option key={t.id} value={t.id}>{t.text}{t.gpu ? " (GPU)" : ""}</option>)}
    </EditForm>
  )}</Loading>;
}

export function EditIdleTimeout(props: { systemId: string }) {
  const load = useLoad(() => systemsApi.get(props.systemId), [props.systemId]);
  return <Loading load={load}>{(d) => (
    <EditForm title="Idle time-out" label="Minutes (-1 for none)" type="number" initial={String(d.system?.idleTimeoutInterval ?? 60)}
      back={`/systems/${props.systemId}`} save={async (v) => check(await systemsApi.editIdleInterval(props.systemId, Number(v)))} />
  )}</Loading>;
}

export { EditForm, check };

export function ApiKeys() {
  const load = useLoad(() => usersApi.apiKeys(), [], true);
  const [copied, setCopied] = useState("");
  const copy = (what: string, text: string) => void navigator.clipboard?.writeText(text).then(() => setCopied(what));
  return <Loading load={load}>{(d) => (
    <section>
      <h1>API Keys</h1>
      <dl class="details">
        <dt>API key id</dt><dd><code>{d.apiKeyId}</code> <button type="button" onClick={() => copy("id", d.apiKeyId)}>Copy</button></dd>
        <dt>API secret key</dt><dd><code>{d.apiSecretKey}</code> <button type="button" onClick={() => copy("secret", d.apiSecretKey)}>Copy</button></dd>
      </dl>
      {copied && <p role="status">Copied.</p>}
    </section>
  )}</Loading>;
}
