// End-to-end smoke test: the real `server` delivers the page, Debian's chromium renders it.
// Usage: node e2e/smoke.mjs <server binary> <artefact directory>
// RPC methods whose services are still being built answer through stand-ins in the browser's
// network layer; the page, the bundle and the pictures come from the server.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { startServer } from "./server.mjs";

const [binary, artefacts = "e2e-artefacts"] = process.argv.slice(2);
if (!binary) throw new Error("usage: smoke.mjs <server binary> <artefact directory>");
const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
mkdirSync(artefacts, { recursive: true });

const INTERNAL = "api.brisel.corvik.internal";
const PUBLIC = "ai.brisel.corvik.v2";
const user = { id: "0f8e5b0c-1d2e-4f50-8a6b-7c8d9e0f1a2b", name: "Ada Lovelace", email: "ada@example.org", role: 100, created: "2026-01-01 00:00:00 +0000 UTC", updated: "2026-01-01 00:00:00 +0000 UTC", registration_source: "ldap" };
const standIns = {
  [`${INTERNAL}.LoginService/GetAvailableLoginMethods`]: () => ({ ldap_enabled: true, azure_ad_enabled: false, aws_cognito_enabled: false, ad_enabled: false }),
  [`${INTERNAL}.LoginService/LoginWithLDAP`]: (req) =>
    req.username === "ada" && req.password === "secret"
      ? { ok: true, error: "", token: "token-1", user }
      : { ok: false, error: "Wrong credentials.", token: "", user: null },
  [`${INTERNAL}.ConfigService/GetEnabledClouds`]: () => ({ azure_enabled: false, aws_enabled: true }),
  [`${INTERNAL}.ConfigService/GetPythonClientUrl`]: () => ({ url: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" }),
  [`${INTERNAL}.AlertService/List`]: () => ({ alerts: [{ id: "a1", severity: 200, message: "Image build failed", alert_type: "t", system_id: "", system_name: "", dismissable: true, created: "0" }] }),
  [`${PUBLIC}.SystemService/GetCUConsumptionInfo`]: () => ({ available_cu: -1, consumed_cu: 4, systems_consumption_info: [] }),
  [`${PUBLIC}.SystemService/List`]: () => ({
    systems: [{ id: "s1", name: "exp-1", status: 299, product: "zul", version: "1.9.0", cloud: "aws", instance_type: "m5.xlarge", ip_address: "10.0.0.5", owner: user.id, ssh_auth_method: "custom-ssh-keys", in_transition: false }],
    can_launch: true, zul_available: true, brisel_3_available: false, storage_available: false,
  }),
};

const server = await startServer(binary, sourceDir);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
let failed = false;
const pageErrors = [];
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("console", (m) => { if (m.type() === "error") console.error(`browser console: ${m.text()}`); });
  page.on("requestfailed", (r) => console.error(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  const tokensSent = [];
  await page.route("**/twirp/**", async (route) => {
    const method = new URL(route.request().url()).pathname.replace("/twirp/", "");
    const real = await route.fetch();
    const answer = standIns[method];
    if (!answer) return route.fulfill({ response: real });
    tokensSent.push(route.request().headers()["x-corvik-token"] ?? "");
    // The stand-in body travels with the real answer's headers, the backend session id among them.
    const headers = { ...real.headers(), "content-type": "application/json" };
    delete headers["content-length"];
    return route.fulfill({ status: 200, headers, body: JSON.stringify(answer(route.request().postDataJSON() ?? {})) });
  });

  // A deep address of a signed-out visitor reaches the page and goes on to the sign-in page.
  const response = await page.goto(`${server.origin}/systems/abc/scale`);
  assert.equal(response.status(), 200);
  const sessionId = response.headers()["x-corvik-backend-session-id"];
  assert.ok(sessionId, "the page carries the backend session id");
  await page.getByRole("link", { name: "Login using LDAP" }).waitFor();
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.title(), "Corvik");
  assert.equal(await page.getByRole("link", { name: /Login using/ }).count(), 1, "only the enabled method is offered");
  const logo = await page.locator("img[alt=Corvik]").evaluate((img) => img.complete && img.naturalWidth);
  assert.equal(logo, 372, "the logo is served");
  const icon = await page.request.get(`${server.origin}${await page.locator("link[rel=icon]").getAttribute("href")}`);
  assert.equal(icon.status(), 200);
  assert.match(icon.headers()["content-type"], /image\/png/);

  const timing = await page.evaluate(() => {
    const nav = performance.getEntriesByType("navigation")[0];
    const fcp = performance.getEntriesByName("first-contentful-paint")[0];
    return { domContentLoaded: Math.round(nav.domContentLoadedEventEnd), firstContentfulPaint: fcp ? Math.round(fcp.startTime) : null };
  });
  await page.screenshot({ path: join(artefacts, "login.png") });

  // LDAP sign-in with the keyboard: a validation error keeps the input, a good password signs in.
  await page.getByRole("link", { name: "Login using LDAP" }).click();
  await page.getByLabel("Username").fill("ada");
  await page.keyboard.press("Enter");
  await page.getByText("Password must be set.").waitFor();
  assert.equal(await page.getByLabel("Username").inputValue(), "ada");
  await page.getByLabel("Password").fill("wrong");
  await page.keyboard.press("Enter");
  await page.getByText("Wrong credentials.").waitFor();
  await page.screenshot({ path: join(artefacts, "login-ldap-refused.png") });
  await page.getByLabel("Password").fill("secret");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Systems" }).waitFor();
  await page.getByText("exp-1").waitFor();
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(await page.getByTestId("admin-menu").count(), 0, "no administration menu for a user");
  await page.getByTestId("cu-indicator").filter({ hasText: "CU: 4" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("ai.brisel.corvik.auth.token")), "token-1");
  assert.equal(await page.evaluate(() => localStorage.getItem("ai.brisel.corvik.backend.session.id")), sessionId);
  assert.ok(tokensSent.includes("token-1"), "calls after sign-in carry the token");
  await page.screenshot({ path: join(artefacts, "systems.png") });

  await page.getByTestId("user-menu").getByRole("button").click();
  await page.getByRole("link", { name: "Logout" }).click();
  await page.getByRole("link", { name: "Login using LDAP" }).waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("ai.brisel.corvik.auth.token")), null);

  assert.deepEqual(pageErrors, []);
  const figures = `first contentful paint ${timing.firstContentfulPaint} ms, DOM content loaded ${timing.domContentLoaded} ms`;
  writeFileSync(join(artefacts, "timing.txt"), figures + "\n");
  console.log(`login page: ${figures}`);
  console.log(`screenshots in ${resolve(artefacts)}`);
} catch (e) {
  failed = true;
  console.error(e);
  if (pageErrors.length) console.error("page errors:", pageErrors);
  console.error("--- server output ---\n" + server.log().slice(-4000));
} finally {
  await browser.close();
  await server.stop();
}
process.exit(failed ? 1 : 0);
