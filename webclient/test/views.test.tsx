import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { System } from "../src/api";
import { App } from "../src/app";
import { alertLevel } from "../src/components";
import { REFRESH_MS, useLoad } from "../src/hooks";
import { match } from "../src/router";
import { env } from "../src/rpc";
import { isSignedIn, setToken, USER_KEY } from "../src/session";
import { updateSource } from "../src/views/admin";
import { PasswordLogin } from "../src/views/login";
import { sshCommand, SystemsList } from "../src/views/systems";
import { fakeService } from "./fake-service";

let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  env.reload = vi.fn();
  root = document.createElement("div");
  document.body.appendChild(root);
  history.replaceState(null, "", "/");
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.useRealTimers();
});

const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

describe("refreshing lists", () => {
  function Probe(props: { load: () => Promise<number> }) {
    const l = useLoad(props.load, [], true);
    return <span>{l.data ?? "-"}</span>;
  }

  it("loads when shown, again every 5 seconds, and stops when the view goes", async () => {
    vi.useFakeTimers();
    let n = 0;
    const load = vi.fn(async () => ++n);
    await act(async () => render(<Probe load={load} />, root));
    await act(async () => { await vi.advanceTimersByTimeAsync(0); });
    expect(load).toHaveBeenCalledTimes(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(REFRESH_MS - 1); });
    expect(load).toHaveBeenCalledTimes(1);
    await act(async () => { await vi.advanceTimersByTimeAsync(1 + REFRESH_MS); });
    expect(load).toHaveBeenCalledTimes(3);
    expect(root.textContent).toBe("3");
    await act(async () => render(null, root));
    await act(async () => { await vi.advanceTimersByTimeAsync(4 * REFRESH_MS); });
    expect(load).toHaveBeenCalledTimes(3);
  });

  it("a failed refresh keeps the rows shown before", async () => {
    vi.useFakeTimers();
    const load = vi.fn().mockResolvedValueOnce(7).mockRejectedValueOnce(new Error("blip")).mockResolvedValue(8);
    await act(async () => render(<Probe load={load} />, root));
    await act(async () => { await vi.advanceTimersByTimeAsync(REFRESH_MS); });
    expect(root.textContent).toBe("7");
    await act(async () => { await vi.advanceTimersByTimeAsync(REFRESH_MS); });
    expect(root.textContent).toBe("8");
  });
});

describe("a view meeting 401", () => {
  it("signs the user out and goes to /login", async () => {
    localStorage.setItem(USER_KEY, JSON.stringify({ id: "u", name: "n", email: "e", role: 100 }));
    setToken("t");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { status: 401, body: { code: "unauthenticated", msg: "expired" } } });
    await act(async () => render(<SystemsList />, root));
    await flush();
    expect(isSignedIn()).toBe(false);
    expect(location.pathname).toBe("/login");
  });

  it("any other failure shows the error with a way back", async () => {
    setToken("t");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { status: 500, body: { code: "internal", msg: "db down" } } });
    await act(async () => render(<SystemsList />, root));
    await flush();
    expect(root.textContent).toContain("Error occurred: db down");
    expect(root.querySelector("button")?.textContent).toBe("Back");
  });
});

describe("password sign-in form", () => {
  function type(name: string, value: string) {
    const input = root.querySelector<HTMLInputElement>(`input[name=${name}]`)!;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }
  const submit = () => act(async () => { root.querySelector("form")!.dispatchEvent(new Event("submit", { cancelable: true, bubbles: true })); });

  it("refuses empty fields in the browser and keeps what was typed", async () => {
    const calls = fakeService({});
    await act(async () => render(<PasswordLogin kind="ldap" />, root));
    await act(async () => type("username", "ada"));
    await submit();
    expect(root.textContent).toContain("Password must be set.");
    expect(root.textContent).not.toContain("Username must be set.");
    expect(root.querySelector<HTMLInputElement>("input[name=username]")!.value).toBe("ada");
    expect(calls).toHaveLength(0);

    await act(async () => type("username", ""));
    await submit();
    expect(root.textContent).toContain("Username must be set.");
  });

  it("shows a refusal from the service and stores nothing", async () => {
    const calls = fakeService({ "api.brisel.corvik.internal.LoginService/LoginWithActiveDirectory": { body: { ok: false, error: "Wrong credentials.", token: "", user: null } } });
    await act(async () => render(<PasswordLogin kind="active-directory" />, root));
    await act(async () => { type("username", "ada"); type("password", "pw"); });
    await submit();
    await flush();
    expect(calls[0].body).toEqual({ username: "ada", password: "pw" });
    expect(root.textContent).toContain("Wrong credentials.");
    expect(root.querySelector<HTMLInputElement>("input[name=password]")!.value).toBe("pw");
    expect(localStorage.length).toBe(0);
  });
});

describe("SSH command of a system", () => {
  const base = { id: "s1", name: "exp1", ipAddress: "10.1.2.3", owner: "me", cloud: "aws", sshAuthMethod: "custom-ssh-keys" } as System;
  it.each([
    ["own system, own keys on AWS", {}, { keyLink: true, command: "ssh -i exp1.id_rsa ubuntu@10.1.2.3" }],
    ["own system, own keys on Azure", { cloud: "azure" }, { keyLink: true, command: "ssh -i exp1.id_rsa corvik@10.1.2.3" }],
    ["own system, Azure AD login", { cloud: "azure", sshAuthMethod: "aad-login-extension" }, { keyLink: false, command: "ssh -l me@example.org 10.1.2.3" }],
    ["own system, shared keys", { sshAuthMethod: "static-ssh-keys" }, { keyLink: false, command: "ssh -i corvik-key.pem ubuntu@10.1.2.3" }],
    ["another owner's system (administrator)", { owner: "other", sshAuthMethod: "static-ssh-keys" }, { keyLink: true, command: "ssh -i exp1.id_rsa ubuntu@10.1.2.3" }],
    ["no address yet", { ipAddress: "" }, null],
    ["unknown method", { sshAuthMethod: "password" }, null],
  ])("%s", (_name, change, expected) => {
    expect(sshCommand({ ...base, ...change } as System, "me", "me@example.org")).toEqual(expected);
  });
});

describe("update plan source", () => {
  it.each([
    ["URL only", "https://x/update-plans/corvik-update.vrn", null, { url: "https://x/update-plans/corvik-update.vrn" }],
    ["file only", "", '{"images":[]}', { updateJSON: '{"images":[]}' }],
    ["blank URL and a file", "   ", "{}", { updateJSON: "{}" }],
    ["both", "https://x", "{}", "Exactly one of URL or File must set."],
    ["neither", "", null, "Exactly one of URL or File must set."],
    ["a file that is no JSON", "", "images: []", "JSON file is invalid"],
  ])("%s", (_name, url, file, expected) => {
    expect(updateSource(url, file)).toEqual(expected);
  });
});

describe("alert indicator colour", () => {
  it.each([
    [[], "neutral"], [[0], "neutral"], [[100], "error"], [[200, 0], "error"], [[0, 300, 100], "fatal"],
  ])("severities %j give %s", (sev, level) => {
    expect(alertLevel(sev as number[])).toBe(level);
  });
});

describe("addresses of a signed-out visitor", () => {
  it("a deep address goes on to /login and shows the sign-in choice", async () => {
    fakeService({ "api.brisel.corvik.internal.LoginService/GetAvailableLoginMethods": { body: { ldap_enabled: true } } });
    history.replaceState(null, "", "/systems/abc/scale");
    await act(async () => render(<App />, root));
    await flush();
    await flush();
    expect(location.pathname).toBe("/login");
    expect([...root.querySelectorAll("a")].map((a) => a.textContent)).toEqual(["Login using LDAP"]);
  });
});

describe("a lifecycle action refused with failed_precondition", () => {
  it("shows the refusal at the row and stops the list's refreshing", async () => {
    vi.useFakeTimers();
    setToken("t");
    const system = { id: "s1", name: "exp-1", status: 299, product: "zul", cloud: "aws", in_transition: false };
    const calls = fakeService({
      "ai.brisel.corvik.v2.SystemService/List": { body: { systems: [system], can_launch: true } },
      "ai.brisel.corvik.v2.SystemService/Stop": { status: 412, body: { code: "failed_precondition", msg: "Unauthorized" } },
      "ai.brisel.corvik.v2.SystemService/GetCUConsumptionInfo": { body: {} },
    });
    const lists = () => calls.filter((c) => c.url.endsWith("SystemService/List")).length;
    await act(async () => render(<SystemsList />, root));
    await act(async () => { await vi.advanceTimersByTimeAsync(REFRESH_MS); });
    expect(lists()).toBe(2);

    const stop = [...root.querySelectorAll("button")].find((b) => b.textContent === "Stop")!;
    await act(async () => { stop.click(); await vi.advanceTimersByTimeAsync(0); });
    expect(root.querySelector("[role=alert]")?.textContent).toBe("Unauthorized");
    await act(async () => { await vi.advanceTimersByTimeAsync(4 * REFRESH_MS); });
    expect(lists()).toBe(3); // the refresh already waiting runs once, then no more
  });
});

describe("page addresses", () => {
  it.each([
    ["/systems/:systemId", "/systems/abc", { systemId: "abc" }],
    ["/systems/:systemId", "/systems/abc/", { systemId: "abc" }],
    ["/systems/:systemId", "/systems/a%20b", { systemId: "a b" }],
    ["/systems/:systemId", "/systems", null],
    ["/systems/:systemId", "/systems/abc/scale", null],
    ["/admin/:cloud/system-types/:instanceTypeId/edit", "/admin/azure/system-types/t1/edit", { cloud: "azure", instanceTypeId: "t1" }],
    ["/", "/", {}],
    ["/login", "/login/ldap", null],
  ])("%s against %s", (pattern, path, expected) => {
    expect(match(pattern, path)).toEqual(expected);
  });
});
