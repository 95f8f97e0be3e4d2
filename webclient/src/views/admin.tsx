import { useState } from "preact/hooks";
import {
  adminSystemsApi, buildInfoApi, FieldError, imagesApi, InstanceTypeLimit, instanceTypesApi, logsApi, Plan, systemsApi,
  tagsApi, updatesApi, usersApi,
} from "../api";
import { Field, FieldErrors, InlineError, Link, Loading, Spinner } from "../components";
import {
  CLOUDS, IMAGE_AVAILABLE, IMAGE_FAILED, IMAGE_NOT_YET_BUILT, IMAGE_STATUS, PLAN_ENTRY_STATUS, PRODUCTS, ROLE_ADMIN, statusText,
  SYSTEM_STATUS, TAG_INPUT_TYPES, UPDATE_PLAN_URL, USER_STATUS,
} from "../constants";
import { useAction, useLoad } from "../hooks";
import { navigate } from "../router";
import { getConfig } from "../session";
import { EditForm, ModelsTable } from "./systems";

// A row button that runs one call and then reloads the list; its failure is shown in the row.
function RowAction(props: { label: string; busy: string; run: () => Promise<unknown>; done: () => void; confirm?: string }) {
  const action = useAction();
  return (
    <span class="row-action">
      <button type="button" disabled={action.busy !== null} onClick={() => {
        if (props.confirm && !confirm(props.confirm)) return;
        void action.run(props.busy, async () => {
          await props.run();
          props.done();
        });
      }}>{action.busy ?? props.label}</button>
      <InlineError text={action.error} />
    </span>
  );
}

// One tab per enabled cloud; the page of a cloud that is off says so instead of offering its tab.
function CloudTabs(props: { cloud: string; page: string }) {
  const config = getConfig();
  const enabled = (c: string) => (c === "aws" ? config.awsEnabled : c === "azure" ? config.azureEnabled : false);
  return (
    <>
      <nav class="tabs" aria-label="Cloud">
        {Object.entries(CLOUDS).filter(([c]) => enabled(c)).map(([c, name]) => (
          <Link key={c} class={c === props.cloud ? "active" : ""} href={`/admin/${c}/${props.page}`}>{name}</Link>
        ))}
      </nav>
      {!enabled(props.cloud) && <p role="note">{CLOUDS[props.cloud] ?? props.cloud} is not enabled on this service.</p>}
    </>
  );
}

export function AdminSystems() {
  const load = useLoad(() => adminSystemsApi.listAll(), [], true);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>All systems</h1>
      <table>
        <thead><tr><th>Name</th><th>Owner</th><th>Product</th><th>Image</th><th>Cloud</th><th>Type</th><th>Status</th><th /></tr></thead>
        <tbody>{(d.systems ?? []).map((s) => (
          <tr key={s.id}>
            <td><Link href={`/systems/${s.id}`}>{s.name}</Link></td><td>{s.ownerName}</td>
            <td>{PRODUCTS[s.product] ?? s.product}</td><td>{s.version}</td><td>{CLOUDS[s.cloud] ?? s.cloud}</td><td>{s.instanceType}</td>
            <td>{statusText(SYSTEM_STATUS, s.status)}</td>
            <td><RowAction label="Force destroy" busy="Destroying..." confirm={`Force the destruction of ${s.name}?`} done={load.reload}
              run={async () => {
                const r = await adminSystemsApi.forceDestroy(s.id);
                if (r.error?.message) throw new Error(r.error.message);
              }} /></td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

export function AdminExperiments() {
  const load = useLoad(() => adminSystemsApi.listAllModels(), [], true);
  return <Loading load={load}>{(d) => (
    <section><h1>Experiments</h1>
      {(d.models ?? []).length === 0 ? <p>No models.</p> : <ModelsTable models={d.models} showOwner />}</section>
  )}</Loading>;
}

export function AdminUsers() {
  const load = useLoad(() => usersApi.listAll(), [], true);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>Users</h1>
      <table>
        <thead><tr><th>Name</th><th>E-mail</th><th>Role</th><th>Status</th><th>Cost</th><th /></tr></thead>
        <tbody>{(d.users ?? []).map((u) => (
          <tr key={u.id}>
            <td><Link href={`/admin/user/${u.id}`}>{u.name}</Link></td><td>{u.email}</td>
            <td>{u.role >= ROLE_ADMIN ? "administrator" : "user"}</td><td>{USER_STATUS[u.status] ?? u.status}</td>
            <td>${((u.currentSessionsCost ?? 0) + (u.previousSessionsCost ?? 0)).toFixed(2)}</td>
            <td>
              {u.status === 100 && <RowAction label="Lock" busy="Locking..." run={() => usersApi.lock(u.id)} done={load.reload} />}
              {u.status === -100 && <RowAction label="Unlock" busy="Unlocking..." run={() => usersApi.unlock(u.id)} done={load.reload} />}
              {u.status >= -100 && <RowAction label="Delete" busy="Deleting..." confirm={`Delete ${u.name}?`} run={() => usersApi.remove(u.id)} done={load.reload} />}
            </td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

export function AdminUser(props: { userId: string }) {
  const load = useLoad(() => usersApi.get(props.userId), [props.userId]);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>{d.user?.name || "User"}</h1>
      <dl class="details"><dt>E-mail</dt><dd>{d.user?.email}</dd><dt>Status</dt><dd>{USER_STATUS[d.user?.status ?? 0] ?? d.user?.status}</dd></dl>
      <h2>Instance-type limits</h2>
      <LimitsTable limits={d.instanceTypeLimits ?? []} />
      <Link class="button" href={`/admin/user/${props.userId}/edit-az-limits`}>Edit limits</Link>
    </section>
  )}</Loading>;
}

function LimitsTable(props: { limits: InstanceTypeLimit[]; edit?: (i: number, l: InstanceTypeLimit) => void; disabled?: boolean }) {
  return (
    <table>
      <thead><tr><th>Cloud</th><th>Type</th><th>Limit</th><th>Default</th></tr></thead>
      <tbody>{props.limits.map((l, i) => (
        <tr key={l.instanceTypeId}>
          <td>{CLOUDS[l.cloud] ?? l.cloud}</td><td>{l.text}{l.gpu ? " (GPU)" : ""}</td>
          <td>{props.edit ? (
            <input type="number" min={0} aria-label={`Limit of ${l.text}`} value={l.usingDefaultLimit ? "" : String(l.limit)}
              placeholder={String(l.defaultLimit)} disabled={props.disabled || l.usingDefaultLimit}
              onInput={(e) => props.edit!(i, { ...l, limit: Number(e.currentTarget.value) })} />
          ) : l.usingDefaultLimit ? `${l.defaultLimit} (default)` : l.limit}</td>
          <td>{props.edit ? (
            <label class="inline"><input type="checkbox" checked={l.usingDefaultLimit} disabled={props.disabled}
              onChange={(e) => props.edit!(i, { ...l, usingDefaultLimit: e.currentTarget.checked })} /> use default</label>
          ) : l.defaultLimit}</td>
        </tr>
      ))}</tbody>
    </table>
  );
}

export function AdminUserLimits(props: { userId: string }) {
  const load = useLoad(() => usersApi.get(props.userId), [props.userId]);
  const [limits, setLimits] = useState<InstanceTypeLimit[] | null>(null);
  const action = useAction();
  return <Loading load={load}>{(d) => {
    const current = limits ?? d.instanceTypeLimits ?? [];
    return (
      <section>
        <h1>Limits of {d.user?.name}</h1>
        <form class="form" noValidate onSubmit={(e) => {
          e.preventDefault();
          void action.run("Saving...", async () => {
            if (current.some((l) => !l.usingDefaultLimit && (!Number.isInteger(l.limit) || l.limit < 0))) {
              throw new Error("A limit must be a whole number of at least 0.");
            }
            await usersApi.update(props.userId, current);
            navigate(`/admin/user/${props.userId}`);
          });
        }}>
          <LimitsTable limits={current} disabled={action.busy !== null}
            edit={(i, l) => setLimits(current.map((x, j) => (j === i ? l : x)))} />
          <InlineError text={action.error} />
          <div class="actions">
            <button type="submit" disabled={action.busy !== null}>{action.busy ?? "Save"}</button>
            <Link href={`/admin/user/${props.userId}`}>Cancel</Link>
          </div>
        </form>
      </section>
    );
  }}</Loading>;
}

export function AdminSystemTypes(props: { cloud: string }) {
  const load = useLoad(() => instanceTypesApi.listAll(props.cloud), [props.cloud], true);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>System types</h1>
      <CloudTabs cloud={props.cloud} page="system-types" />
      <table>
        <thead><tr><th>Name</th><th>Id in cloud</th><th>GPU</th><th>Price/h</th><th>Default limit</th><th>CU</th><th>Status</th><th /></tr></thead>
        <tbody>{(d.instanceTypes ?? []).map((t) => (
          <tr key={t.id}>
            <td>{t.text}</td><td>{t.cloudId}</td><td>{t.gpu ? "yes" : "no"}</td><td>${Number(t.pricePerHour).toFixed(2)}</td>
            <td>{t.defaultLimit}</td><td>{t.computeUnits}</td><td>{t.status < 0 ? "locked" : "active"}</td>
            <td>
              <Link class="button" href={`/admin/${props.cloud}/system-types/${t.id}/edit`}>Edit</Link>
              {t.status < 0 ? <RowAction label="Unlock" busy="Unlocking..." run={() => instanceTypesApi.unlock(t.id)} done={load.reload} />
                : <RowAction label="Lock" busy="Locking..." run={() => instanceTypesApi.lock(t.id)} done={load.reload} />}
            </td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

export function AdminSystemTypeEdit(props: { cloud: string; instanceTypeId: string }) {
  const load = useLoad(() => instanceTypesApi.get(props.instanceTypeId), [props.instanceTypeId]);
  const [form, setForm] = useState<{ text: string; defaultLimit: string } | null>(null);
  const [errors, setErrors] = useState<FieldError[]>([]);
  const action = useAction();
  return <Loading load={load}>{(d) => {
    const f = form ?? { text: d.instanceType?.text ?? "", defaultLimit: String(d.instanceType?.defaultLimit ?? 0) };
    const busy = action.busy !== null;
    return (
      <section>
        <h1>Edit system type {d.instanceType?.cloudId}</h1>
        <form class="form" noValidate onSubmit={(e) => {
          e.preventDefault();
          void action.run("Saving...", async () => {
            const r = await instanceTypesApi.update(props.instanceTypeId, f.text, Number(f.defaultLimit));
            setErrors(r.validationErrors ?? []);
            if (!r.validationErrors?.length) navigate(`/admin/${props.cloud}/system-types`);
          });
        }}>
          <Field label="Name"><input value={f.text} disabled={busy} onInput={(e) => setForm({ ...f, text: e.currentTarget.value })} /></Field>
          <Field label="Default limit"><input type="number" value={f.defaultLimit} disabled={busy}
            onInput={(e) => setForm({ ...f, defaultLimit: e.currentTarget.value })} /></Field>
          <FieldErrors errors={errors} />
          <InlineError text={action.error} />
          <div class="actions"><button type="submit" disabled={busy}>{action.busy ?? "Save"}</button>
            <Link href={`/admin/${props.cloud}/system-types`}>Cancel</Link></div>
        </form>
      </section>
    );
  }}</Loading>;
}

export function AdminImages(props: { cloud: string }) {
  const load = useLoad(() => imagesApi.listAll(props.cloud), [props.cloud], true);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>Images</h1>
      <CloudTabs cloud={props.cloud} page="images" />
      <table>
        <thead><tr><th>Product</th><th>Version</th><th>Name</th><th>Id in cloud</th><th>Status</th><th>Lock</th><th /></tr></thead>
        <tbody>{(d.images ?? []).map((im) => (
          <tr key={im.id}>
            <td>{PRODUCTS[im.product] ?? im.product}</td><td>{im.version}</td><td>{im.text}</td><td>{im.cloudId}</td>
            <td data-testid="image-status">{statusText(IMAGE_STATUS, im.status)}</td>
            <td data-testid="image-lock">{im.locked ? "locked" : "unlocked"}</td>
            <td>
              {/* The service builds only what is not built yet or failed, and deletes only locked images at rest. */}
              {(im.status === IMAGE_NOT_YET_BUILT || im.status === IMAGE_FAILED) &&
                <RowAction label="Build" busy="Building..." run={() => imagesApi.build(im.id)} done={load.reload} />}
              {im.locked ? <RowAction label="Unlock" busy="Unlocking..." run={() => imagesApi.unlock(im.id)} done={load.reload} />
                : <RowAction label="Lock" busy="Locking..." run={() => imagesApi.lock(im.id)} done={load.reload} />}
              {im.locked && [IMAGE_NOT_YET_BUILT, IMAGE_AVAILABLE, IMAGE_FAILED].includes(im.status) &&
                <RowAction label="Delete" busy="Deleting..." confirm={`Delete image ${im.text}?`} run={() => imagesApi.remove(im.id)} done={load.reload} />}
            </td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

export function AdminTags() {
  const load = useLoad(() => systemsApi.tags(), []);
  return <Loading load={load}>{(d) => (
    <section>
      <header class="page-header"><h1>Tags</h1><Link class="button" href="/admin/azure/tag/new">New tag</Link></header>
      <table>
        <thead><tr><th>Label</th><th>Input</th><th>Default</th><th>Required</th><th /></tr></thead>
        <tbody>{(d.tags ?? []).map((t) => (
          <tr key={t.id}>
            <td>{t.label}</td><td>{t.inputType}</td><td>{t.defaultValue}</td><td>{t.required ? "yes" : "no"}</td>
            <td><Link class="button" href={`/admin/azure/tag/${t.id}/edit`}>Edit</Link>
              <RowAction label="Delete" busy="Deleting..." confirm={`Delete tag ${t.label}?`} run={() => tagsApi.remove(t.id)} done={load.reload} /></td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

function TagForm(props: { initial: { label: string; inputType: string; defaultValue: string; required: boolean }; isNew: boolean; save: (t: { label: string; inputType: string; defaultValue: string; required: boolean }) => Promise<FieldError[]> }) {
  const [t, setT] = useState(props.initial);
  const [errors, setErrors] = useState<FieldError[]>([]);
  const action = useAction();
  const busy = action.busy !== null;
  return (
    <form class="form" noValidate onSubmit={(e) => {
      e.preventDefault();
      void action.run("Saving...", async () => {
        const errs = await props.save(t);
        setErrors(errs);
        if (errs.length === 0) navigate("/admin/azure/tags");
      });
    }}>
      <Field label="Label"><input value={t.label} disabled={busy || !props.isNew} onInput={(e) => setT({ ...t, label: e.currentTarget.value })} /></Field>
      <Field label="Input type">
        <select value={t.inputType} disabled={busy} onChange={(e) => {
          const inputType = e.currentTarget.value;
          // A checkbox's default travels as "true" or "false".
          const defaultValue = inputType === "checkbox" ? String(t.defaultValue === "true") : t.inputType === "checkbox" ? "" : t.defaultValue;
          setT({ ...t, inputType, defaultValue });
        }}>
          {TAG_INPUT_TYPES.map((k) => <option key={k} value={k}>{k}</option>)}
        </select>
      </Field>
      {t.inputType === "checkbox" ? (
        <label class="inline"><input type="checkbox" checked={t.defaultValue === "true"} disabled={busy}
          onChange={(e) => setT({ ...t, defaultValue: String(e.currentTarget.checked) })} /> Checked by default</label>
      ) : (
        <Field label="Default value"><input type={t.inputType} value={t.defaultValue} disabled={busy}
          onInput={(e) => setT({ ...t, defaultValue: e.currentTarget.value })} /></Field>
      )}
      <label class="inline"><input type="checkbox" checked={t.required} disabled={busy} onChange={(e) => setT({ ...t, required: e.currentTarget.checked })} /> Required</label>
      <FieldErrors errors={errors} />
      <InlineError text={action.error} />
      <div class="actions"><button type="submit" disabled={busy}>{action.busy ?? "Save"}</button><Link href="/admin/azure/tags">Cancel</Link></div>
    </form>
  );
}

export function AdminTagNew() {
  return (
    <section><h1>New tag</h1>
      <TagForm isNew initial={{ label: "", inputType: "text", defaultValue: "", required: false }}
        save={async (t) => (await tagsApi.create(t)).validationErrors ?? []} /></section>
  );
}

export function AdminTagEdit(props: { tagId: string }) {
  const load = useLoad(() => tagsApi.get(props.tagId), [props.tagId]);
  return <Loading load={load}>{(d) => (
    <section><h1>Edit tag</h1>
      <TagForm isNew={false} initial={{ label: d.tag?.label ?? "", inputType: d.tag?.inputType || "text", defaultValue: d.tag?.defaultValue ?? "", required: !!d.tag?.required }}
        save={async (t) => {
          await tagsApi.update({ id: props.tagId, inputType: t.inputType, defaultValue: t.defaultValue, required: t.required });
          return [];
        }} /></section>
  )}</Loading>;
}

export function AdminDefaultConfigToml() {
  const load = useLoad(() => adminSystemsApi.defaultConfigToml(), []);
  return <Loading load={load}>{(d) => (
    <EditForm title="Default config.toml" label="config.toml" multiline initial={d.configToml ?? ""} back="/"
      save={async (v) => { await adminSystemsApi.updateDefaultConfigToml(v); }} />
  )}</Loading>;
}

// Exactly one of the two sources; a file must at least be JSON before it is sent.
export function updateSource(url: string, fileText: string | null): { updateJSON?: string; url?: string } | string {
  const hasUrl = url.trim() !== "";
  const hasFile = fileText !== null;
  if (hasUrl === hasFile) return "Exactly one of URL or File must set.";
  if (hasFile) {
    try {
      JSON.parse(fileText);
    } catch {
      return "JSON file is invalid";
    }
    return { updateJSON: fileText };
  }
  return { url: url.trim() };
}

export function CheckUpdates() {
  const [url, setUrl] = useState(UPDATE_PLAN_URL);
  const [file, setFile] = useState<{ name: string; text: string } | null>(null);
  const action = useAction();
  const busy = action.busy !== null;
  return (
    <section>
      <h1>Check Updates</h1>
      <form class="form" noValidate onSubmit={(e) => {
        e.preventDefault();
        void action.run("Checking...", async () => {
          const src = updateSource(url, file?.text ?? null);
          if (typeof src === "string") throw new Error(src);
          const r = await updatesApi.create(src);
          navigate(`/admin/plans/${r.planId}`);
        });
      }}>
        <Field label="URL"><input name="url" value={url} disabled={busy} onInput={(e) => setUrl(e.currentTarget.value)} /></Field>
        <Field label="or a local file">
          <input name="file" type="file" accept=".vrn" disabled={busy} onChange={async (e) => {
            const f = e.currentTarget.files?.[0];
            setFile(f ? { name: f.name, text: await f.text() } : null);
          }} />
        </Field>
        <InlineError text={action.error} />
        <div class="actions"><button type="submit" disabled={busy}>{action.busy ?? "Check"}</button></div>
      </form>
    </section>
  );
}

const APPLIED = "The plan was applied.";

// A plan is stored ready and only a ready plan is applied or cancelled. The plan's own status does not
// travel; an applied plan shows as one whose last change is later than its creation, or as the
// service's refusal of a plan that is not ready.
export function planApplied(p: Pick<Plan, "created" | "updated">): boolean {
  return Number(p.updated ?? 0) > Number(p.created ?? 0);
}

const NOT_READY = /^Plan is not ready\. Plan status is (-?\d+)/;

export function PlanReview(props: { planId: string }) {
  const load = useLoad(() => updatesApi.get(props.planId), [props.planId]);
  const action = useAction();
  const [done, setDone] = useState<string | null>(null);
  const settle = (what: string, fn: () => Promise<unknown>) => async () => {
    try {
      await fn();
      setDone(what);
    } catch (e) {
      const m = NOT_READY.exec((e as Error).message ?? "");
      if (!m) throw e;
      setDone(m[1] === "200" ? `${APPLIED} It cannot be applied or cancelled again.` : "The plan is not ready to be applied or cancelled.");
    }
  };
  return <Loading load={load}>{(p: Plan) => (
    <section>
      <h1>Update plan</h1>
      <h2>Images</h2>
      {(p.images ?? []).length === 0 ? <p>No image changes.</p> : (
        <table><thead><tr><th>Cloud</th><th>Product</th><th>Version</th><th>Name</th><th>Change</th></tr></thead>
          <tbody>{p.images.map((i, n) => <tr key={n}><td>{CLOUDS[i.cloud] ?? i.cloud}</td><td>{PRODUCTS[i.product] ?? i.product}</td><td>{i.version}</td><td>{i.text}</td><td>{statusText(PLAN_ENTRY_STATUS, i.status)}</td></tr>)}</tbody></table>
      )}
      <h2>System types</h2>
      {(p.instanceTypes ?? []).length === 0 ? <p>No system type changes.</p> : (
        <table><thead><tr><th>Cloud</th><th>Name</th><th>Id in cloud</th><th>GPU</th><th>Price/h</th><th>Default limit</th><th>CU</th><th>Change</th></tr></thead>
          <tbody>{p.instanceTypes.map((t, n) => <tr key={n}><td>{CLOUDS[t.cloud] ?? t.cloud}</td><td>{t.text}</td><td>{t.cloudId}</td><td>{t.gpu ? "yes" : ""}</td><td>{Number(t.pricePerHour).toFixed(2)}</td><td>{t.defaultLimit}</td><td>{t.computeUnits}</td><td>{statusText(PLAN_ENTRY_STATUS, t.status)}</td></tr>)}</tbody></table>
      )}
      {done || planApplied(p) ? <p role="status">{done ?? APPLIED}</p> : (
        <div class="actions">
          <button type="button" disabled={action.busy !== null}
            onClick={() => void action.run("Applying...", settle(APPLIED, () => updatesApi.apply(props.planId)))}>Apply</button>
          <button type="button" disabled={action.busy !== null}
            onClick={() => void action.run("Cancelling...", settle("The plan was cancelled.", () => updatesApi.cancel(props.planId)))}>Cancel</button>
          {action.busy && <Spinner text={action.busy} />}
        </div>
      )}
      <InlineError text={action.error} />
    </section>
  )}</Loading>;
}

export function AdminLogs() {
  const load = useLoad(() => logsApi.list(), [], true);
  return <Loading load={load}>{(d) => (
    <section>
      <h1>Logs</h1>
      <table>
        <thead><tr><th>File</th><th>Size</th><th /></tr></thead>
        <tbody>{(d.logFiles ?? []).map((f) => (
          <tr key={f.name}>
            <td>{f.name}</td><td>{Number(f.size).toLocaleString()} B</td>
            <td><a href={f.url} download>Download</a>{f.viewable && <> <a href={`${f.url}?view=true`} target="_blank" rel="noopener">View</a></>}</td>
          </tr>
        ))}</tbody>
      </table>
    </section>
  )}</Loading>;
}

export function AdminAbout() {
  const load = useLoad(() => buildInfoApi.get(), []);
  return <Loading load={load}>{(b) => (
    <section>
      <h1>About Corvik</h1>
      <dl class="details">
        <dt>Version</dt><dd>{b.version}</dd><dt>Commit</dt><dd>{b.gitCommit}</dd><dt>Built</dt><dd>{b.buildTime}</dd>
        <dt>Built by</dt><dd>{b.builtBy}</dd><dt>Built on</dt><dd>{b.builtOn}</dd><dt>Build number</dt><dd>{b.buildNumber}</dd>
      </dl>
    </section>
  )}</Loading>;
}
