// Browser tests: the real `server` delivers the page, Debian's headless chromium runs it.
// Usage: node e2e/run.mjs <server binary> <artefact directory>
// Screenshots and the first-render figures are written to the artefact directory.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { baseStandIns, fakeAzure, fakeCognito, INTERNAL, jwt, loginUser, PUBLIC, routeRpc } from "./fakes.mjs";
import { startServer } from "./server.mjs";

const [binary, artefacts = "e2e-artefacts"] = process.argv.slice(2);
if (!binary) throw new Error("usage: run.mjs <server binary> <artefact directory>");
const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
mkdirSync(artefacts, { recursive: true });
const shot = (page, name) => page.screenshot({ path: join(artefacts, `${name}.png`) });
const path = (page) => new URL(page.url()).pathname;
// Waits for a condition of the test's own records (not of the page), up to the default timeout.
async function until(condition, what, limitMs = 20000) {
  for (const end = Date.now() + limitMs; Date.now() < end; await new Promise((r) => setTimeout(r, 50))) {
    if (condition()) return;
  }
  assert.fail(`timed out: ${what}`);
}
const stored = (page, key) => page.evaluate((k) => localStorage.getItem(k), key);
const TOKEN = "ai.brisel.corvik.auth.token";
const SESSION = "ai.brisel.corvik.backend.session.id";

const scenarios = {
  async "LDAP sign-in from a deep address, with the keyboard; sign-out"({ page, origin }) {
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${INTERNAL}.LoginService/LoginWithLDAP`]: (req) =>
        req.username === "ada" && req.password === "secret"
          ? { ok: true, error: "", token: "token-1", user: loginUser() }
          : { ok: false, error: "Wrong credentials.", token: "", user: null },
      [`${INTERNAL}.AlertService/List`]: () => ({ alerts: [{ id: "a1", severity: 200, message: "Image build failed", dismissable: true }] }),
      [`${PUBLIC}.SystemService/GetCUConsumptionInfo`]: () => ({ available_cu: -1, consumed_cu: 4, systems_consumption_info: [] }),
      [`${PUBLIC}.SystemService/List`]: () => ({
        systems: [{ id: "s1", name: "exp-1", status: 299, product: "zul", version: "1.9.0", cloud: "aws", instance_type: "m5.xlarge", owner: loginUser().id }],
        can_launch: true, zul_available: true,
      }),
    });
    const response = await page.goto(`${origin}/systems/abc/scale`);
    assert.equal(response.status(), 200);
    const sessionId = response.headers()["x-corvik-backend-session-id"];
    assert.ok(sessionId, "the page carries the backend session id");
    await page.getByRole("link", { name: "Login using LDAP" }).waitFor();
    assert.equal(path(page), "/login");
    assert.equal(await page.title(), "Corvik");
    assert.equal(await page.getByRole("link", { name: /Login using/ }).count(), 1, "only the enabled method is offered");
    assert.equal(await page.locator("img[alt=Corvik]").evaluate((img) => img.complete && img.naturalWidth), 372, "the logo is served");
    const icon = await page.request.get(`${origin}${await page.locator("link[rel=icon]").getAttribute("href")}`);
    assert.equal(icon.status(), 200);
    assert.match(icon.headers()["content-type"], /image\/png/);
    const timing = await page.evaluate(() => {
      const nav = performance.getEntriesByType("navigation")[0];
      const fcp = performance.getEntriesByName("first-contentful-paint")[0];
      return { domContentLoaded: Math.round(nav.domContentLoadedEventEnd), firstContentfulPaint: fcp ? Math.round(fcp.startTime) : null };
    });
    await shot(page, "login");

    await page.getByRole("link", { name: "Login using LDAP" }).click();
    await page.getByLabel("Username").fill("ada");
    await page.keyboard.press("Enter");
    await page.getByText("Password must be set.").waitFor();
    assert.equal(await page.getByLabel("Username").inputValue(), "ada");
    await page.getByLabel("Password").fill("wrong");
    await page.keyboard.press("Enter");
    await page.getByText("Wrong credentials.").waitFor();
    await shot(page, "login-ldap-refused");
    await page.getByLabel("Password").fill("secret");
    await page.keyboard.press("Enter");
    await page.getByText("exp-1").waitFor();
    assert.equal(path(page), "/");
    assert.equal(await page.getByTestId("admin-menu").count(), 0, "no administration menu for a user");
    await page.getByTestId("cu-indicator").filter({ hasText: "CU: 4" }).waitFor();
    assert.equal(await stored(page, TOKEN), "token-1");
    assert.equal(await stored(page, SESSION), sessionId);
    assert.ok(log.some((c) => c.method.endsWith("SystemService/List") && c.token === "token-1"), "calls after sign-in carry the token");
    await shot(page, "systems");

    await page.getByTestId("user-menu").getByRole("button").click();
    await page.getByRole("link", { name: "Logout" }).click();
    await page.getByRole("link", { name: "Login using LDAP" }).waitFor();
    assert.equal(await stored(page, TOKEN), null);
    return `login page: first contentful paint ${timing.firstContentfulPaint} ms, DOM content loaded ${timing.domContentLoaded} ms`;
  },

  async "token rotation, refreshing, a new backend session id, 401"({ page, origin }) {
    let unauthorised = false;
    // Each answer renews the token it was called with: "token-3" comes back as "token-4".
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${PUBLIC}.SystemService/List`]: (_req, calls) => {
        if (unauthorised) return { status: 401, body: { code: "unauthenticated", msg: "token expired" } };
        const sent = calls[calls.length - 1].token;
        return { headers: { "x-corvik-token": `token-${Number(sent.split("-")[1]) + 1}` }, body: { systems: [], can_launch: false } };
      },
    });
    let documents = 0;
    page.on("request", (r) => { if (r.resourceType() === "document") documents++; });
    await page.addInitScript(([user]) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-1");
      localStorage.setItem("ai.brisel.corvik.backend.session.id", "a-session-of-an-earlier-run");
    }, [{ ...loginUser(), registrationSource: "ldap" }]);
    await page.goto(`${origin}/systems`);
    // The first answer's session id differed from the stored one: one reload, then none.
    await page.waitForFunction(() => performance.getEntriesByType("navigation")[0]?.type === "reload");
    await page.getByText("You have no systems.").waitFor();
    assert.notEqual(await stored(page, SESSION), "a-session-of-an-earlier-run");

    // The list refreshes on its own, each time with the token the previous answer renewed.
    const renewed = await stored(page, TOKEN);
    const lists = () => log.filter((c) => c.method.endsWith("SystemService/List"));
    await until(() => lists().some((c) => c.token === renewed), `a refresh carrying ${renewed}`);
    const next = `token-${Number(renewed.split("-")[1]) + 1}`;
    await page.waitForFunction((t) => localStorage.getItem("ai.brisel.corvik.auth.token") === t, next);
    assert.equal(documents, 2, "the page was loaded once and reloaded once");

    unauthorised = true;
    await page.waitForURL(`${origin}/login`);
    assert.equal(await stored(page, TOKEN), null);
    assert.equal(await stored(page, "ai.brisel.corvik.user"), null);
  },

  async "AWS Cognito sign-in through the hosted page; sign-out there too"({ page, origin }) {
    const domain = "corvik-test.auth.eu-west-1.amazoncognito.example";
    const now = Math.floor(Date.now() / 1000);
    const idToken = jwt({ alg: "RS256", kid: "pool-key-7" }, { sub: "c-1", aud: "web-client-1", email: "ada@example.org", name: "Ada", "cognito:username": "ada", token_use: "id", iat: now, exp: now + 3600 });
    const accessToken = jwt({ alg: "RS256", kid: "pool-key-7" }, { sub: "c-1", username: "ada", client_id: "web-client-1", token_use: "access", iat: now, exp: now + 3600 });
    const hosted = await fakeCognito(page, domain, { idToken, accessToken });
    const log = await routeRpc(page, {
      ...baseStandIns({ aws_cognito_enabled: true }),
      [`${INTERNAL}.ConfigService/GetAwsCognitoAuthConfig`]: () => ({
        user_pool_id: "eu-west-1_Pool1", user_pool_web_client_id: "web-client-1", domain,
        redirect_sign_in: `${origin}/aws-cognito-callback`, redirect_sign_out: `${origin}/login`,
      }),
      [`${INTERNAL}.LoginService/LoginWithAwsCognito`]: () => ({ ok: true, error: "", token: "token-c", user: loginUser({ registration_source: "aws-cognito" }) }),
    });
    await page.goto(`${origin}/login`);
    await page.getByRole("link", { name: "Login using AWS Cognito" }).click();
    await page.getByText("You have no systems.").waitFor();
    const login = log.find((c) => c.method.endsWith("LoginWithAwsCognito"));
    assert.deepEqual(login.body, { idToken, kid: "pool-key-7" });
    assert.ok(!login.url.includes("#"), `the token fragment is gone from the address bar before the login call (${login.url})`);
    assert.ok(!page.url().includes("id_token"));
    assert.equal(await stored(page, TOKEN), "token-c");
    assert.deepEqual(hosted, ["/oauth2/authorize"]);

    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); void d.accept(); });
    await page.goto(`${origin}/logout`);
    await page.getByRole("link", { name: "Login using AWS Cognito" }).waitFor();
    assert.deepEqual(dialogs, ["Do you want to logout from AWS Cognito as well?"]);
    assert.deepEqual(hosted, ["/oauth2/authorize", "/logout"]);
    assert.equal(await stored(page, TOKEN), null);
  },

  async "Azure AD sign-in through the identity platform"({ page, origin }) {
    const host = "login.azure-fake.example";
    const tenant = "tenant-1";
    const platform = await fakeAzure(page, { host, tenant, clientId: "azure-client-1", origin, accessToken: "graph-access-token" });
    const log = await routeRpc(page, {
      ...baseStandIns({ azure_ad_enabled: true }),
      [`${INTERNAL}.ConfigService/GetAzureAuthConfig`]: () => ({ client_id: "azure-client-1", authority: `https://${host}/${tenant}`, graph_scopes: ["user.read"] }),
      [`${INTERNAL}.LoginService/LoginWithAzureAD`]: () => ({ ok: true, error: "", token: "token-a", user: loginUser({ registration_source: "azure-ad" }) }),
    });
    await page.goto(`${origin}/login`);
    await page.getByRole("link", { name: "Login using Azure ActiveDirectory" }).click();
    await page.getByText("You have no systems.").waitFor();
    const login = log.find((c) => c.method.endsWith("LoginWithAzureAD"));
    assert.deepEqual(login.body, { accessToken: "graph-access-token" });
    assert.ok(!login.url.includes("#") && !login.url.includes("code="), `the answer is gone from the address bar (${login.url})`);
    assert.equal(await stored(page, TOKEN), "token-a");
    assert.ok(platform.some((p) => p.endsWith("/authorize")) && platform.some((p) => p.endsWith("/token")));
  },

  async "system page links; a lifecycle action with its progress, refusal and unit count"({ page, origin }) {
    const system = {
      id: "5e1f0c7a-4b2d-4c3e-9f10-a1b2c3d4e5f6", name: "exp-2", status: 299, product: "zul", version: "1.9.0", cloud: "aws",
      instance_type: "m5.xlarge", ip_address: "10.0.0.9", owner: loginUser().id, ssh_auth_method: "custom-ssh-keys", idle_timeout_interval: 60,
    };
    let release;
    const stopAnswered = new Promise((r) => { release = r; });
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${PUBLIC}.SystemService/Get`]: () => ({ system, models: [], tags: [] }),
      [`${PUBLIC}.SystemService/Stop`]: async () => {
        await stopAnswered;
        return { error: { type: "precondition_failed", message: "System is already stopping" } };
      },
    });
    await page.addInitScript(([user]) => {
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-s");
      localStorage.setItem("ai.brisel.corvik.config", JSON.stringify({ awsEnabled: true, azureEnabled: false, pythonClientUrl: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" }));
    }, [{ ...loginUser(), registrationSource: "ldap" }]);
    await page.goto(`${origin}/systems/${system.id}`);
    await page.getByTestId("ssh-command").waitFor();
    assert.equal(await page.getByTestId("ssh-command").textContent(), "ssh -i exp-2.id_rsa ubuntu@10.0.0.9");
    const key = page.getByTestId("ssh-key-link");
    assert.equal(await key.getAttribute("href"), `${origin}/ssh-keys/${system.id}?token=token-s`);
    assert.equal(await key.getAttribute("title"), "Download ssh key for this system. Please do not forget to chmod the downloaded file.");
    await page.getByTestId("user-menu").getByRole("button").click();
    const python = page.getByRole("link", { name: "Download Python Client" });
    assert.equal(await python.getAttribute("href"), `${origin}/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl`);
    const wheel = await page.request.get(await python.getAttribute("href"));
    assert.equal(wheel.status(), 200, "the Python client address is served");
    await page.keyboard.press("Escape");

    const unitsBefore = log.filter((c) => c.method.endsWith("GetCUConsumptionInfo")).length;
    await page.getByRole("button", { name: "Stop" }).first().click();
    await page.getByText("Stopping...").waitFor();
    await shot(page, "system-stopping");
    release();
    await page.getByText("System is already stopping").waitFor();
    await page.getByRole("button", { name: "Stop" }).first().waitFor();
    await until(() => log.filter((c) => c.method.endsWith("GetCUConsumptionInfo")).length > unitsBefore, "the unit count is asked again after the action");
    await shot(page, "system-details");
  },

  async "every page renders from empty answers"({ page, origin }) {
    // Proto3 leaves out nothing, but a page must not break on an answer with fields missing.
    await page.route("**/twirp/**", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
    await page.addInitScript(([user]) => {
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-e");
    }, [{ ...loginUser(), role: 1000, registrationSource: "ldap" }]);
    const id = "5e1f0c7a-4b2d-4c3e-9f10-a1b2c3d4e5f6";
    const addresses = [
      "/", "/systems", "/system/zul/cloud-select", "/system/new/aws/zul", `/systems/${id}`, `/systems/${id}/edit-config-toml`,
      `/systems/${id}/scale`, `/systems/${id}/edit-idle-timeout`, "/api-keys", "/admin/systems", "/admin/experiments",
      "/admin/users", `/admin/user/${id}`, `/admin/user/${id}/edit-az-limits`, "/admin/aws/system-types",
      `/admin/azure/system-types/${id}/edit`, "/admin/azure/images", "/admin/azure/tags", "/admin/azure/tag/new",
      `/admin/azure/tag/${id}/edit`, "/admin/edit-config-toml", "/admin/check-updates", `/admin/plans/${id}`,
      "/admin/logs", "/admin/about",
    ];
    const errors = [];
    page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
    for (const address of addresses) {
      await page.goto(`${origin}${address}`);
      await page.locator("main section h1").first().waitFor({ state: "attached" }).catch((e) => { throw new Error(`${address}: ${e.message}`); });
      assert.equal(await page.getByText("Page not found").count(), 0, `${address} has a view`);
    }
    assert.deepEqual(errors, []);
  },

  async "administrator menu, log links and the update-plan form"({ page, origin }) {
    await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${INTERNAL}.LogsService/List`]: () => ({ log_files: [{ name: "corvik.log", size: "2048", url: "/logs/0b6f", viewable: true }, { name: "old.gz", size: "10", url: "/logs/77aa", viewable: false }] }),
    });
    await page.addInitScript(([user]) => {
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-admin");
    }, [{ ...loginUser(), role: 1000, registrationSource: "ldap" }]);
    await page.goto(`${origin}/`);
    await page.getByTestId("admin-menu").getByRole("button").click();
    await page.getByRole("link", { name: "Stats Board" }).waitFor();
    assert.equal(await page.getByRole("link", { name: "Stats Board" }).getAttribute("target"), "_blank");
    await page.getByRole("link", { name: "Logs" }).click();
    await page.getByText("corvik.log").waitFor();
    assert.equal(await page.getByRole("link", { name: "View" }).getAttribute("href"), "/logs/0b6f?view=true");
    assert.equal(await page.getByRole("link", { name: "Download" }).count(), 2);
    await shot(page, "admin-logs");

    await page.goto(`${origin}/admin/check-updates`);
    await page.locator("input[type=file]").setInputFiles({ name: "plan.vrn", mimeType: "application/octet-stream", buffer: Buffer.from("{not json") });
    await page.getByRole("button", { name: "Check" }).click();
    await page.getByText("Exactly one of URL or File must set.").waitFor();
    await page.getByLabel("URL").fill("");
    await page.getByRole("button", { name: "Check" }).click();
    await page.getByText("JSON file is invalid").waitFor();
    await shot(page, "admin-check-updates");
  },
};

const server = await startServer(binary, sourceDir);
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run"],
});
const figures = [];
let failures = 0;
try {
  for (const [name, run] of Object.entries(scenarios).filter(([n]) => n.includes(process.env.E2E_ONLY ?? ""))) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    try {
      const figure = await run({ page, origin: server.origin });
      assert.deepEqual(pageErrors, [], "no script errors");
      if (figure) figures.push(figure);
      console.log(`ok   ${name}`);
    } catch (e) {
      failures++;
      console.log(`FAIL ${name}\n${e.stack ?? e}`);
      if (pageErrors.length) console.log("page errors:", pageErrors);
      await shot(page, `failed-${name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
    } finally {
      await context.close();
    }
  }
} finally {
  await browser.close();
  if (failures) console.log("--- server output (tail) ---\n" + server.log().slice(-3000));
  await server.stop();
}
writeFileSync(join(artefacts, "timing.txt"), figures.join("\n") + "\n");
figures.forEach((f) => console.log(f));
console.log(`screenshots in ${resolve(artefacts)}`);
process.exit(failures ? 1 : 0);
