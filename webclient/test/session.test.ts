import { beforeEach, describe, expect, it, vi } from "vitest";
import { keyIdOf } from "../src/auth/cognito";
import { finishLogin, LoginRefused } from "../src/auth/finish";
import { env } from "../src/rpc";
import {
  BACKEND_SESSION_KEY, CONFIG_KEY, getConfig, getUser, isAdmin, isSignedIn, noteBackendSession, setToken, signOut,
  TOKEN_KEY, USER_KEY,
} from "../src/session";
import { fakeService } from "./fake-service";

const user = { id: "u1", name: "Ada", email: "ada@example.org", role: 100, created: "c", updated: "u", registrationSource: "ldap" };

beforeEach(() => {
  localStorage.clear();
  env.reload = vi.fn();
});

describe("stored session", () => {
  it.each([
    ["user and token", JSON.stringify(user), "t", true],
    ["user only", JSON.stringify(user), null, false],
    ["token only", null, "t", false],
    ["empty token", JSON.stringify(user), "", false],
    ["damaged user entry", "{not json", "t", false],
    ["user entry that is no record", "42", "t", false],
  ])("%s: signed in = %s", (_name, storedUser, token, expected) => {
    if (storedUser !== null) localStorage.setItem(USER_KEY, storedUser);
    if (token !== null) localStorage.setItem(TOKEN_KEY, token);
    expect(isSignedIn()).toBe(expected);
  });

  it.each([[999, false], [1000, true], [5000, true], [100, false]])("role %i is administrator: %s", (role, admin) => {
    expect(isAdmin({ ...user, role })).toBe(admin);
  });

  it("signing out drops user and token, keeps config and the backend session id", () => {
    localStorage.setItem(USER_KEY, JSON.stringify(user));
    setToken("t");
    localStorage.setItem(CONFIG_KEY, JSON.stringify({ awsEnabled: true, azureEnabled: false, pythonClientUrl: "/p" }));
    localStorage.setItem(BACKEND_SESSION_KEY, "b");
    signOut();
    expect(isSignedIn()).toBe(false);
    expect(localStorage.getItem(TOKEN_KEY)).toBeNull();
    expect(getConfig().awsEnabled).toBe(true);
    expect(localStorage.getItem(BACKEND_SESSION_KEY)).toBe("b");
  });

  it("a damaged config reads as everything off", () => {
    localStorage.setItem(CONFIG_KEY, "][");
    expect(getConfig()).toEqual({ awsEnabled: false, azureEnabled: false, pythonClientUrl: "" });
  });

  it("a backend session id counts as changed only against one seen before", () => {
    expect(noteBackendSession("a")).toBe(false);
    expect(noteBackendSession("a")).toBe(false);
    expect(noteBackendSession("b")).toBe(true);
    expect(noteBackendSession("b")).toBe(false);
  });
});

describe("after a login answer", () => {
  const config = {
    "api.brisel.corvik.internal.ConfigService/GetEnabledClouds": { body: { azure_enabled: true, aws_enabled: false } },
    "api.brisel.corvik.internal.ConfigService/GetPythonClientUrl": { body: { url: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" } },
  };

  it("asks the clouds, then the Python client address, and stores config, user and token", async () => {
    const calls = fakeService(config);
    await finishLogin({
      ok: true, error: "", token: "tok",
      user: { id: "u1", name: "Ada", email: "ada@example.org", role: 1000, created: "c", updated: "u", registrationSource: "azure-ad" },
    });
    expect(calls.map((c) => c.url.replace(/^.*\//, ""))).toEqual(["GetEnabledClouds", "GetPythonClientUrl"]);
    expect(getConfig()).toEqual({ azureEnabled: true, awsEnabled: false, pythonClientUrl: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" });
    expect(getUser()).toMatchObject({ id: "u1", role: 1000, registrationSource: "azure-ad" });
    expect(localStorage.getItem(TOKEN_KEY)).toBe("tok");
    expect(isSignedIn()).toBe(true);
  });

  it("a refused login stores nothing and asks nothing more", async () => {
    const calls = fakeService(config);
    await expect(finishLogin({ ok: false, error: "Wrong credentials.", token: "", user: null })).rejects.toEqual(new LoginRefused("Wrong credentials."));
    expect(calls).toHaveLength(0);
    expect(localStorage.length).toBe(0);
  });

  it("a failing config call leaves the user signed out", async () => {
    fakeService({ ...config, "api.brisel.corvik.internal.ConfigService/GetPythonClientUrl": { status: 500, body: { code: "internal", msg: "boom" } } });
    await expect(finishLogin({ ok: true, error: "", token: "tok", user: { ...user } })).rejects.toMatchObject({ code: "internal" });
    expect(isSignedIn()).toBe(false);
  });
});

describe("key id of an ID token", () => {
  const enc = (o: object) => btoa(JSON.stringify(o)).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  it.each([
    ["a key id", enc({ alg: "RS256", kid: "abc" }), "abc"],
    // "?>" and "~~" encode to the URL-safe characters and need padding restored by the decoder
    ["URL-safe characters without padding", enc({ kid: "?>~~", alg: "RS256" }), "?>~~"],
    ["no key id", enc({ alg: "RS256" }), ""],
    ["a key id that is no text", enc({ kid: 7 }), ""],
  ])("%s", (_name, header, kid) => {
    expect(keyIdOf(`${header}.e30.sig`)).toBe(kid);
  });
});
