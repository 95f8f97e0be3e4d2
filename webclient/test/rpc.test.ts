import { beforeEach, describe, expect, it, vi } from "vitest";
import { camelKey, call, env, RpcError, serviceOrigin, UnauthorizedError } from "../src/rpc";
import { BACKEND_SESSION_KEY, getToken, setToken, signOut, TOKEN_KEY } from "../src/session";
import { fakeService } from "./fake-service";

const INTERNAL = "api.brisel.corvik.internal";
const PUBLIC = "ai.brisel.corvik.v2";

beforeEach(() => {
  localStorage.clear();
  env.reload = vi.fn();
});

describe("the call convention", () => {
  it("posts the request as JSON to the method's address, with the stored token", async () => {
    const calls = fakeService({ "ai.brisel.corvik.v2.SystemService/Scale": { body: {} } });
    setToken("tok-1");
    await call(PUBLIC, "SystemService", "Scale", { id: "s1", instanceTypeId: "t2" });
    expect(calls).toEqual([{
      url: "https://corvik.example/twirp/ai.brisel.corvik.v2.SystemService/Scale",
      headers: { "content-type": "application/json", "x-corvik-token": "tok-1" },
      body: { id: "s1", instanceTypeId: "t2" },
    }]);
  });

  it("sends no token header without a stored token", async () => {
    const calls = fakeService({ "api.brisel.corvik.internal.LoginService/GetAvailableLoginMethods": { body: {} } });
    await call(INTERNAL, "LoginService", "GetAvailableLoginMethods");
    expect(calls[0].headers).not.toHaveProperty("x-corvik-token");
  });

  it("reads answers in snake case and in lower camel case alike, nested lists included", async () => {
    const snake = { systems: [{ ip_address: "10.0.0.1", ssh_auth_method: "custom-ssh-keys", idle_timeout: "17" }], brisel_3_available: true, can_launch: true };
    const camel = { systems: [{ ipAddress: "10.0.0.1", sshAuthMethod: "custom-ssh-keys", idleTimeout: "17" }], brisel3Available: true, canLaunch: true };
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { body: snake } });
    const fromSnake = await call(PUBLIC, "SystemService", "List");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { body: camel } });
    const fromCamel = await call(PUBLIC, "SystemService", "List");
    expect(fromSnake).toEqual(camel);
    expect(fromCamel).toEqual(camel);
  });

  it.each([
    ["ip_address", "ipAddress"],
    ["brisel_3_available", "brisel3Available"],
    ["updateJSON", "updateJSON"],
    ["accessToken", "accessToken"],
    ["systems_consumption_info", "systemsConsumptionInfo"],
  ])("names %s as %s", (key, expected) => {
    expect(camelKey(key)).toBe(expected);
  });

  it("reads an empty body as an empty message", async () => {
    fakeService({ "api.brisel.corvik.internal.UserService/Lock": { raw: "" } });
    await expect(call(INTERNAL, "UserService", "Lock", { id: "u" })).resolves.toEqual({});
  });
});

describe("failures", () => {
  it("turns an RPC error body into an error with its code, message and meta", async () => {
    fakeService({ "ai.brisel.corvik.v2.SystemService/Get": { status: 404, body: { code: "not_found", msg: "system not found", meta: { id: "x" } } } });
    const e = await call(PUBLIC, "SystemService", "Get", { id: "x" }).catch((x) => x);
    expect(e).toBeInstanceOf(RpcError);
    expect(e).toMatchObject({ code: "not_found", message: "system not found", status: 404, meta: { id: "x" } });
  });

  it("names the intermediary when the body is no RPC error", async () => {
    fakeService({ "ai.brisel.corvik.v2.SystemService/Get": { status: 502, statusText: "Bad Gateway", raw: "<html>proxy</html>" } });
    await expect(call(PUBLIC, "SystemService", "Get")).rejects.toMatchObject({
      code: "internal", message: "Error from intermediary with HTTP status code 502 Bad Gateway",
    });
  });

  it("gives an unauthorised error for 401 and keeps the token the answer carries out of storage", async () => {
    setToken("old");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { status: 401, body: { code: "unauthenticated", msg: "token expired" }, headers: { "X-Corvik-Token": "from-401" } } });
    await expect(call(PUBLIC, "SystemService", "List")).rejects.toBeInstanceOf(UnauthorizedError);
    expect(getToken()).toBe("old");
  });

  it("reports an unreachable service as unavailable", async () => {
    fakeService({});
    env.fetch = () => Promise.reject(new TypeError("Failed to fetch"));
    await expect(call(PUBLIC, "SystemService", "List")).rejects.toMatchObject({ code: "unavailable" });
  });

  it("refuses a success body that is not JSON", async () => {
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { raw: "<html>" } });
    await expect(call(PUBLIC, "SystemService", "List")).rejects.toMatchObject({ code: "internal" });
  });
});

describe("session headers", () => {
  it.each([
    ["a success", 200, { systems: [] }],
    ["an RPC error other than 401", 412, { code: "failed_precondition", msg: "Unauthorized" }],
  ])("a renewed token in %s replaces the stored one", async (_name, status, body) => {
    setToken("old");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { status, body, headers: { "X-Corvik-Token": "renewed" } } });
    await call(PUBLIC, "SystemService", "List").catch(() => undefined);
    expect(localStorage.getItem(TOKEN_KEY)).toBe("renewed");
  });

  it.each([
    ["the user signed out", () => signOut(), null],
    ["the user signed in again", () => setToken("next-session"), "next-session"],
  ])("an answer that arrives after %s leaves the stored token", async (_name, change, expected) => {
    setToken("old");
    let answer: (r: Response) => void = () => undefined;
    env.fetch = () => new Promise((resolve) => { answer = resolve; });
    const pending = call(PUBLIC, "SystemService", "List");
    change();
    answer(new Response("{}", { status: 200, headers: { "X-Corvik-Token": "renewed-old" } }));
    await pending;
    expect(getToken()).toBe(expected);
  });

  it("keeps the stored token when an answer carries none", async () => {
    setToken("kept");
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": { body: {} } });
    await call(PUBLIC, "SystemService", "List");
    expect(getToken()).toBe("kept");
  });

  it("reloads the page once when the backend session id changes", async () => {
    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    let sid = "s-1";
    fakeService({ "ai.brisel.corvik.v2.SystemService/List": () => ({ body: {}, headers: { "X-Corvik-Backend-Session-ID": sid } }) });

    await call(PUBLIC, "SystemService", "List"); // first id ever seen: nothing to compare with
    await call(PUBLIC, "SystemService", "List");
    expect(env.reload).not.toHaveBeenCalled();

    sid = "s-2";
    await call(PUBLIC, "SystemService", "List");
    await call(PUBLIC, "SystemService", "List");
    expect(env.reload).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("Backend session ID changed, doing hard refresh");
    expect(localStorage.getItem(BACKEND_SESSION_KEY)).toBe("s-2");
    log.mockRestore();
  });

  it("an upload call stores a new backend session id without reloading", async () => {
    localStorage.setItem(BACKEND_SESSION_KEY, "before");
    fakeService({ "api.brisel.corvik.internal.UpdateService/Create": { body: { plan_id: "p" }, headers: { "X-Corvik-Backend-Session-ID": "after" } } });
    await call(INTERNAL, "UpdateService", "Create", { url: "u" }, { skipSessionReload: true });
    expect(env.reload).not.toHaveBeenCalled();
    expect(localStorage.getItem(BACKEND_SESSION_KEY)).toBe("after");
  });
});

describe("service origin", () => {
  it.each([
    ["https://corvik.example", "https://corvik.example"],
    ["http://localhost:3000", "http://localhost:8088"],
    ["http://127.0.0.1:3000", "http://127.0.0.1:8088"],
    ["http://localhost:3001", "http://localhost:3001"],
    ["http://devbox:3000", "http://devbox:3000"],
  ])("%s calls %s", (page, service) => {
    expect(serviceOrigin(page)).toBe(service);
  });
});
