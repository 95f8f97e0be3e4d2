// The scenarios against the real services: `server` in the stand-in stack's environment (stack.mjs:
// a fresh database, fake EC2, the products' APIs, the Terraform and ssh stand-ins), LDAP sign-in at
// a slapd of its own (tests/fakes/slapd_fixture.sh: alice administrator, bob user), the Cognito and
// Azure AD sign-ins at the local identity providers (idp.mjs), and a statistics board stand-in.
// Nothing between the page and the service is faked.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { path, renderTiming, SESSION, stored, TOKEN, until, USER } from "./common.mjs";
import { AZURE, AZURE_USER, COGNITO_USER, HOSTS, POOL, startIdentityProviders } from "./idp.mjs";
import { freeLoopbackAddress, freePort, listening, startServerOnStack } from "./server.mjs";
import { startStack } from "./stack.mjs";

const LDAP_LINK = "Login using LDAP";
const COGNITO_LINK = "Login using AWS Cognito";
const AZURE_LINK = "Login using Azure ActiveDirectory";

// slapd as this process's own child: the fixture prepares its directory and becomes slapd. Only
// the ChildProcess signals it, which never signals a child once it has been reaped.
async function startSlapd(sourceDir) {
  const dir = mkdtempSync(join(tmpdir(), "corvik-e2e-slapd-"));
  const port = await freePort();
  const child = spawn("/bin/bash", [join(sourceDir, "tests/fakes/slapd_fixture.sh"), join(dir, "slapd"), String(port), String(await freePort())],
    { stdio: ["ignore", "ignore", "pipe"] });
  let errors = "";
  child.stderr.on("data", (d) => { errors += d; });
  let ended = null;  // how it ended, once it did
  child.once("exit", (code, signal) => { ended = signal ?? `status ${code}`; });
  child.once("error", (e) => { ended = String(e); });
  const stop = async () => {
    if (ended === null) {
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      await gone;
      clearTimeout(timer);
    }
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 600 && ended === null; i++) {
    if (await listening(port)) return { port, stop };
    await new Promise((r) => setTimeout(r, 100));
  }
  let log = "";
  try {
    log = readFileSync(join(dir, "slapd", "slapd.log"), "utf8");
  } catch { /* it did not get as far */ }
  await stop();
  throw new Error(`slapd did not start (${ended ?? "not listening after 60 s"}):\n${errors}${log}`);
}

// The statistics board is plain HTTP on port 8050 of its host: a loopback address reserved as the
// C++ tests' stand-ins on fixed ports take theirs.
async function startBoard() {
  const host = await freeLoopbackAddress();
  const seen = [];
  const board = createServer((req, res) => {
    seen.push({ url: req.url, token: req.headers["x-corvik-token"] });
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>Stats board</title><h1>Statistics board stand-in</h1>");
  });
  await new Promise((resolve, reject) => { board.once("error", reject); board.listen(8050, host, resolve); });
  return { host, seen, stop: () => new Promise((r) => { board.closeAllConnections(); board.close(r); }) };
}

export async function setup(binary, sourceDir) {
  const stops = [];
  const stopAll = async () => { for (const s of stops.reverse()) await s(); };
  try {
    const slapd = await startSlapd(sourceDir);
    stops.push(slapd.stop);
    const idp = await startIdentityProviders();
    stops.push(idp.stop);
    const board = await startBoard();
    stops.push(board.stop);
    const stack = await startStack(sourceDir);
    stops.push(stack.stop);
    const origin = `http://127.0.0.1:${stack.env.CORVIK_CONNECTION_PORT}`;
    idp.setOrigin(origin);
    const server = await startServerOnStack(binary, stack.env, {
      CORVIK_AUTH_LDAP_ENABLED: "true",
      CORVIK_AUTH_LDAP_HOST: "127.0.0.1",
      CORVIK_AUTH_LDAP_PORT: String(slapd.port),
      CORVIK_AUTH_LDAP_BASEDN: "dc=corvik,dc=test",
      CORVIK_AUTH_LDAP_BASEDNGROUP: "ou=groups,dc=corvik,dc=test",
      CORVIK_AUTH_LDAP_BINDDN: "cn=admin,dc=corvik,dc=test",
      CORVIK_AUTH_LDAP_BINDPASSWORD: "service-pw",
      CORVIK_AUTH_LDAP_ADMINSGROUP: "corvik-admins",
      CORVIK_AUTH_LDAP_USERSGROUP: "corvik-users",
      CORVIK_AUTH_LDAP_IMPLICITGRANT: "false",
      CORVIK_AUTH_AWSCOGNITO_ENABLED: "true",
      CORVIK_AUTH_AWSCOGNITO_USERPOOLID: POOL.id,
      CORVIK_AUTH_AWSCOGNITO_USERPOOLWEBCLIENTID: POOL.client,
      CORVIK_AUTH_AWSCOGNITO_DOMAIN: HOSTS.cognito,
      CORVIK_AUTH_AWSCOGNITO_REDIRECTSIGNIN: `${origin}/aws-cognito-callback`,
      CORVIK_AUTH_AWSCOGNITO_REDIRECTSIGNOUT: `${origin}/login`,
      CORVIK_AUTH_AWSCOGNITO_USERSGROUP: "corvik-users",
      CORVIK_AUTH_AWSCOGNITO_ADMINSGROUP: "corvik-admins",
      CORVIK_AUTH_AWSCOGNITO_IMPLICITGRANT: "false",
      CORVIK_AUTH_AZUREAD_ENABLED: "true",
      CORVIK_AUTH_AZUREAD_USEAADLOGINEXTENSION: "false",
      CORVIK_PROVIDERS_AZURE_AUTHORITY: `https://${HOSTS.azure}/${AZURE.tenant}`,
      CORVIK_PROVIDERS_AZURE_ENTERPRISEAPPLICATIONOBJECTID: AZURE.enterpriseApp,
      CORVIK_PROVIDERS_AZURE_ADMINROLEID: AZURE.adminRole,
      CORVIK_STATS_BOARD_HOST: board.host,
      AWS_REGION: POOL.region,
      AWS_ENDPOINT_URL_COGNITO_IDENTITY_PROVIDER: idp.serviceUrl,
      AZURE_GRAPH_ENDPOINT: `${idp.serviceUrl}/graph`,
      AZURE_CLIENT_ID: AZURE.clientId,
    });
    stops.push(server.stop);
    return {
      server, idp, board, stack, stop: stopAll,
      launchArgs: [`--host-resolver-rules=${idp.resolverRule}`],
      // The providers' certificate is made by the test.
      contextOptions: { ignoreHTTPSErrors: true },
    };
  } catch (e) {
    await stopAll();
    throw e;
  }
}

async function ldapSignIn(page, origin, username, password) {
  await page.goto(`${origin}/login`);
  await page.getByRole("link", { name: LDAP_LINK }).click();
  await page.getByLabel("Username").fill(username);
  await page.getByLabel("Password").fill(password);
  await page.keyboard.press("Enter");
  await page.locator("main section h1").first().waitFor();
  assert.equal(path(page), "/");
}

// Opens the menu and gives its entry.
async function menuEntry(page, testId, name) {
  await page.getByTestId(testId).getByRole("button").click();
  return page.getByRole("link", { name, exact: true });
}

// Rows a test adds to the stack's database (the catalogue an update plan or an image build would fill).
function stackSql(stackEnv, sql) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", stackEnv.CORVIK_STACK_PG_HOST, "-p", stackEnv.CORVIK_STACK_PG_PORT,
    "-U", stackEnv.CORVIK_STACK_PG_USER, "-d", stackEnv.CORVIK_STACK_DBNAME, "-c", sql],
  { env: { ...process.env, PGPASSWORD: stackEnv.CORVIK_STACK_PG_PASSWORD }, stdio: ["ignore", "ignore", "inherit"] });
}

// The system type the update plan of the administrator scenario brings.
const GENERAL_TYPE = { text: "General 4 vCPU", entityId: "3b9e4c1a-2f6d-4e8b-9a0c-1d2e3f4a5b6c" };

export const scenarios = {
  async "LDAP sign-in of a user at slapd from a deep address, with the keyboard; no administration; Python client; sign-out"({ page, origin, shot }) {
    const response = await page.goto(`${origin}/systems/abc/scale`);
    assert.equal(response.status(), 200);
    const sessionId = response.headers()["x-corvik-backend-session-id"];
    assert.ok(sessionId, "the page carries the backend session id");
    await page.getByRole("link", { name: LDAP_LINK }).waitFor();
    assert.equal(path(page), "/login");
    assert.equal(await page.title(), "Corvik");
    for (const name of [LDAP_LINK, COGNITO_LINK, AZURE_LINK]) await page.getByRole("link", { name }).waitFor();
    assert.equal(await page.getByRole("link", { name: /Login using/ }).count(), 3, "the three enabled methods, no others");
    assert.equal(await page.locator("img[alt=Corvik]").evaluate((img) => img.complete && img.naturalWidth), 372, "the logo is served");
    const icon = await page.request.get(`${origin}${await page.locator("link[rel=icon]").getAttribute("href")}`);
    assert.equal(icon.status(), 200);
    assert.match(icon.headers()["content-type"], /image\/png/);
    const timing = await renderTiming(page);
    await shot(page, "login");

    await page.getByRole("link", { name: LDAP_LINK }).click();
    await page.getByLabel("Username").fill("bob");
    await page.keyboard.press("Enter");
    await page.getByText("Password must be set.").waitFor();
    assert.equal(await page.getByLabel("Username").inputValue(), "bob");
    await page.getByLabel("Password").fill("alice-pw");
    await page.keyboard.press("Enter");
    await page.getByText("Wrong credentials.").waitFor();
    assert.equal(await page.getByLabel("Username").inputValue(), "bob", "the form keeps its input after a refusal");
    await shot(page, "login-ldap-refused");
    await page.getByLabel("Password").fill("bob-pw");
    await page.keyboard.press("Enter");
    await page.getByText("You have no systems.").waitFor();
    assert.equal(path(page), "/");
    assert.equal(await page.getByTestId("admin-menu").count(), 0, "no administration menu for a user");
    await page.getByTestId("cu-indicator").waitFor();
    assert.ok(await stored(page, TOKEN), "the service's token is kept");
    assert.equal(await stored(page, SESSION), sessionId);
    const user = JSON.parse(await stored(page, USER));
    assert.equal(user.name, "Bob User");
    assert.equal(user.role, 100);
    await page.goto(`${origin}/admin/users`);
    await page.getByText("Page not found").waitFor();
    await shot(page, "admin-page-as-user");
    // The page only hides it; the service refuses the user's own token.
    const listAll = await page.request.post(`${origin}/twirp/api.brisel.corvik.internal.UserService/ListAll`, {
      headers: { "content-type": "application/json", "x-corvik-token": await stored(page, TOKEN) }, data: {},
    });
    assert.equal(listAll.ok(), false);
    assert.equal((await listAll.json()).msg, "Unauthorized");
    await page.goto(`${origin}/`);
    await page.getByText("You have no systems.").waitFor();
    await shot(page, "systems");

    const python = await menuEntry(page, "user-menu", "Download Python Client");
    const wheel = await page.request.get(await python.getAttribute("href"));
    assert.equal(wheel.status(), 200, "the Python client address is served");
    assert.match(await python.getAttribute("href"), /\/clients\/python\/dist\/.+\.whl$/);
    await page.getByRole("link", { name: "Logout" }).click();
    await page.getByRole("link", { name: LDAP_LINK }).waitFor();
    assert.equal(await stored(page, TOKEN), null);
    return `login page: first contentful paint ${timing.firstContentfulPaint} ms, DOM content loaded ${timing.domContentLoaded} ms`;
  },

  async "token rotation, refreshing, the reload after the service restarts, 401"({ page, origin, env }) {
    const calls = [];  // { method, sent, renewed } of every RPC call with a token
    const issued = [];  // the sign-in's own token
    // Recorded as the events come, in their order: a later call may carry this answer's token.
    page.on("response", (r) => {
      if (r.url().endsWith("LoginWithLDAP")) void r.json().then((b) => issued.push(b.token));
      const sent = r.request().headers()["x-corvik-token"];
      if (r.url().includes("/twirp/") && sent) calls.push({ method: r.url().split("/").pop(), sent, renewed: r.headers()["x-corvik-token"] });
    });
    let documents = 0;
    page.on("request", (r) => { if (r.resourceType() === "document") documents++; });
    // Marks the answer the test held once the page's code awaiting it has run on (the mark waits
    // for a task of its own, after the promise jobs that code runs in).
    await page.addInitScript(() => {
      const fetch = window.fetch.bind(window);
      window.fetch = async (...args) => {
        const res = await fetch(...args);
        if (res.headers.has("x-e2e-held")) setTimeout(() => { window.heldAnswerTaken = true; });
        return res;
      };
    });
    await ldapSignIn(page, origin, "bob", "bob-pw");
    await until(() => issued.length === 1, "the sign-in's answer");
    const [signedIn] = issued;
    const firstSession = await stored(page, SESSION);

    // The list refreshes on its own; each answer renews the token (the same one within a second).
    const lists = () => calls.filter((c) => c.method === "List");
    await until(() => lists().length >= 2 && calls.some((c) => c.renewed !== signedIn), "a refresh renewing the token");
    await until(async () => (await stored(page, TOKEN)) !== signedIn, "the renewed token kept");

    // A new process answers with a new session id: the page reloads once and stays signed in.
    const before = documents;
    await env.server.restart();
    await page.getByRole("link", { name: "Systems", exact: true }).click();
    await page.waitForFunction((s) => { const v = localStorage.getItem(s.key); return v && v !== s.old; }, { key: SESSION, old: firstSession });
    await page.getByText("You have no systems.").waitFor();
    await until(() => documents === before + 1, "one reload");
    assert.equal(path(page), "/systems");
    assert.ok(await stored(page, TOKEN), "still signed in after the reload");
    const given = new Set([signedIn, ...calls.map((c) => c.renewed)]);
    assert.ok(calls.every((c) => c.renewed), "every answer renews the token");
    assert.ok(calls.every((c) => given.has(c.sent)), "every call carries a token the service gave");
    assert.ok(calls.some((c) => c.sent !== signedIn), "calls carry renewed tokens");

    // A token the service refuses: back to the login page with the session cleared. One list refresh
    // sent with the valid token is answered, with a renewed token, only once the page is there: the
    // renewal must not bring the session back.
    let held;
    let release;
    const released = new Promise((r) => { release = r; });
    await page.route("**/twirp/ai.brisel.corvik.v2.SystemService/List", async (route) => {
      if (held) return route.continue();
      held = "fetching";
      const response = await route.fetch();
      held = { sent: route.request().headers()["x-corvik-token"], status: response.status(), renewed: response.headers()["x-corvik-token"] };
      await released;
      await route.fulfill({ response, headers: { ...response.headers(), "x-e2e-held": "1" } });
    });
    await until(() => held?.sent, "a list refresh held");
    assert.ok(held.status === 200 && held.renewed, "the held refresh carried a valid token and its answer renews it");
    await page.evaluate((k) => {
      const v = localStorage.getItem(k);
      localStorage.setItem(k, v.slice(0, -4) + (v.endsWith("AAAA") ? "BBBB" : "AAAA"));
    }, TOKEN);
    await page.getByRole("link", { name: "Corvik" }).first().click();
    await page.waitForURL(`${origin}/login`);
    assert.equal(await stored(page, TOKEN), null);
    release();
    await page.waitForFunction(() => window.heldAnswerTaken === true);
    assert.equal(await stored(page, TOKEN), null);
    assert.equal(await stored(page, USER), null);
    assert.equal(documents, before + 1, "no further reload");
  },

  async "LDAP administrator: the menu, the board, the logs and an update plan checked and applied"({ page, origin, shot, env }) {
    await ldapSignIn(page, origin, "alice", "alice-pw");
    assert.equal(JSON.parse(await stored(page, USER)).role, 1000);

    const boardLink = await menuEntry(page, "admin-menu", "Stats Board");
    assert.equal(await boardLink.getAttribute("target"), "_blank");
    const [board] = await Promise.all([page.context().waitForEvent("page"), boardLink.click()]);
    await board.getByText("Statistics board stand-in").waitFor();
    await board.close();
    assert.ok(env.board.seen.length > 0 && env.board.seen.every((r) => !r.token), "the board is reached without the session token");
    await page.keyboard.press("Escape");

    await (await menuEntry(page, "admin-menu", "Logs")).click();
    await page.getByRole("cell", { name: "corvik.log" }).waitFor();
    const view = page.getByRole("row", { name: /corvik\.log/ }).getByRole("link", { name: "View" });
    const [logPage] = await Promise.all([page.context().waitForEvent("page"), view.click()]);
    await logPage.waitForLoadState();
    assert.match(await logPage.locator("body").innerText(), /\S/, "the log opens with its text");
    await logPage.close();
    await shot(page, "admin-logs");

    await (await menuEntry(page, "admin-menu", "Check Updates")).click();
    const check = page.getByRole("button", { name: "Check" });
    const url = page.getByLabel("URL");
    await page.locator("input[type=file]").setInputFiles({ name: "plan.vrn", mimeType: "application/octet-stream", buffer: Buffer.from("{not json") });
    await check.click();
    await page.getByText("Exactly one of URL or File must set.").waitFor();
    await url.fill("");
    await check.click();
    await page.getByText("JSON file is invalid").waitFor();
    await page.locator("input[type=file]").setInputFiles([]);
    // The service fetches the plan itself: a body that is no plan is its refusal, shown at the form.
    await url.fill(env.idp.publish("/plans/broken.json", "<html>not a plan</html>"));
    await check.click();
    await page.locator(".inline-error").filter({ hasText: /\S/ }).waitFor();
    assert.match(await page.locator(".inline-error").innerText(), /cannot parse/, "the service's message");
    assert.equal(await url.inputValue(), env.idp.publish("/plans/broken.json", "<html>not a plan</html>"), "the form keeps its input");
    await shot(page, "admin-check-updates");

    const plan = {
      schemaVersion: 1, updateNumber: 7,
      aws: { instanceTypes: [{ cloudIdentifier: "m5.xlarge", text: GENERAL_TYPE.text, gpu: false, pricePerHour: 0.192, defaultLimit: 2, computeUnits: 4, updateVersion: 1, entityId: GENERAL_TYPE.entityId }] },
    };
    await url.fill(env.idp.publish("/plans/plan-7.json", JSON.stringify(plan)));
    await check.click();
    await page.getByRole("heading", { name: "Update plan" }).waitFor();
    assert.match(path(page), /^\/admin\/plans\/[0-9a-f-]{36}$/);
    await page.getByRole("cell", { name: GENERAL_TYPE.text }).waitFor();
    await shot(page, "admin-update-plan");
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("The plan was applied.").waitFor();
    // Seen again, the applied plan is not offered for applying: either its times tell, or the
    // service's refusal does (when it was applied within the second it was stored).
    await page.reload();
    await page.getByRole("heading", { name: "Update plan" }).waitFor();
    const apply = page.getByRole("button", { name: "Apply" });
    if (await apply.count()) await apply.click();
    await page.getByText(/^The plan was applied\./).waitFor();
    assert.equal(await page.getByRole("button", { name: /Apply|Cancel/ }).count(), 0);
    assert.equal(await page.getByRole("alert").count(), 0);
    await (await menuEntry(page, "admin-menu", "System Types")).click();
    await page.getByRole("cell", { name: GENERAL_TYPE.text }).waitFor();

    // An image the catalogue brought and nobody built yet reads so, with its lock apart.
    stackSql(env.stack.env, `
      INSERT INTO images(text, version, build_number, product, update_version, entity_id, cloud)
        VALUES ('Zulcraft 2.0.0', '2.0.0', '9', 'zul', 1, 'zul-aws-e2e-unbuilt', 'aws') ON CONFLICT (entity_id) DO NOTHING;`);
    await (await menuEntry(page, "admin-menu", "Images")).click();
    const unbuilt = page.getByRole("row").filter({ hasText: "Zulcraft 2.0.0" });
    assert.deepEqual([await unbuilt.getByTestId("image-status").innerText(), await unbuilt.getByTestId("image-lock").innerText()],
      ["not yet built", "unlocked"]);

    // The sign-in recorded the directory entry's e-mail address.
    await (await menuEntry(page, "admin-menu", "Users")).click();
    await page.getByRole("row").filter({ hasText: "Alice Admin" }).getByRole("cell", { name: "alice@corvik.test" }).waitFor();
  },

  async "AWS Cognito sign-in at the hosted page, the token checked against the pool's keys; sign-out there too"({ page, origin, shot, env }) {
    // A token whose signature is not the pool's is refused, whatever it claims.
    env.idp.options.forgeCognito = true;
    await page.goto(`${origin}/login`);
    await page.getByRole("link", { name: COGNITO_LINK }).click();
    await page.getByText("token signature is invalid").waitFor();
    env.idp.options.forgeCognito = false;
    assert.equal(await stored(page, TOKEN), null);
    await shot(page, "login-cognito-refused");

    const from = env.idp.seen.length;
    await page.goto(`${origin}/login`);
    await page.getByRole("link", { name: COGNITO_LINK }).click();
    await page.getByText("You have no systems.").waitFor();
    assert.ok(!page.url().includes("#") && !page.url().includes("id_token"), "the token fragment is gone from the address bar");
    const user = JSON.parse(await stored(page, USER));
    assert.deepEqual([user.name, user.email, user.role], [COGNITO_USER.name, COGNITO_USER.email, 100]);
    assert.equal(await page.getByTestId("admin-menu").count(), 0, "the users' group gives no administration");
    const seen = env.idp.seen.slice(from);
    assert.ok(seen.includes(`browser GET ${HOSTS.cognito}/oauth2/authorize`), seen.join(", "));
    // The key set may still be cached from an earlier sign-in of this process, never asked for nothing.
    assert.ok(env.idp.seen.includes(`service GET /${POOL.id}/.well-known/jwks.json`), "the service fetched the pool's key set");

    // Signed out here only, then in again: the hosted page answers once more.
    const dialogs = [];
    let leaveCognito = false;
    page.on("dialog", (d) => { dialogs.push(d.message()); void (leaveCognito ? d.accept() : d.dismiss()); });
    await page.goto(`${origin}/logout`);
    await page.getByRole("link", { name: COGNITO_LINK }).click();
    await page.getByText("You have no systems.").waitFor();
    assert.ok(!env.idp.seen.slice(from).includes(`browser GET ${HOSTS.cognito}/logout`));

    leaveCognito = true;
    await page.goto(`${origin}/logout`);
    await page.getByRole("link", { name: COGNITO_LINK }).waitFor();
    assert.deepEqual(dialogs, Array(2).fill("Do you want to logout from AWS Cognito as well?"));
    assert.ok(env.idp.seen.slice(from).includes(`browser GET ${HOSTS.cognito}/logout`));
    assert.equal(await stored(page, TOKEN), null);
  },

  async "Azure AD sign-in at the identity platform, Graph giving the profile and the administrators' role; sign-out there too"({ page, origin, env }) {
    const from = env.idp.seen.length;
    await page.goto(`${origin}/login`);
    await page.getByRole("link", { name: AZURE_LINK }).click();
    await page.getByText("You have no systems.").waitFor();
    assert.ok(!page.url().includes("#") && !page.url().includes("code="), "the answer is gone from the address bar");
    const user = JSON.parse(await stored(page, USER));
    assert.deepEqual([user.name, user.email, user.role], [AZURE_USER.displayName, AZURE_USER.mail, 1000]);
    await page.getByTestId("admin-menu").waitFor();
    const seen = env.idp.seen.slice(from);
    for (const step of [`browser GET ${HOSTS.azure}/${AZURE.tenant}/oauth2/v2.0/authorize`, `browser POST ${HOSTS.azure}/${AZURE.tenant}/oauth2/v2.0/token`,
      "service GET /graph/v1.0/me", `service GET /graph/beta/users/${AZURE.objectId}/appRoleAssignments`]) {
      assert.ok(seen.includes(step), `${step} in ${seen.join(", ")}`);
    }

    // Signed out here only, then in again.
    const dialogs = [];
    let leaveAzure = false;
    page.on("dialog", (d) => { dialogs.push(d.message()); void (leaveAzure ? d.accept() : d.dismiss()); });
    await page.goto(`${origin}/logout`);
    await page.getByRole("link", { name: AZURE_LINK }).click();
    await page.getByText("You have no systems.").waitFor();
    assert.equal(JSON.parse(await stored(page, USER)).email, AZURE_USER.mail);

    leaveAzure = true;
    await page.goto(`${origin}/logout`);
    await page.getByRole("link", { name: AZURE_LINK }).waitFor();
    assert.deepEqual(dialogs, Array(2).fill("Do you want to logout from Azure as well?"));
    assert.ok(env.idp.seen.slice(from).includes(`browser GET ${HOSTS.azure}/${AZURE.tenant}/oauth2/v2.0/logout`));
    assert.equal(await stored(page, TOKEN), null);
  },

  async "create, stop, start and destroy a system through the pages, with the stand-in cloud and product"({ page, origin, shot, env }) {
    // The catalogue: an available Zulcraft image, and the plan's system type unless it was applied.
    stackSql(env.stack.env, `
      INSERT INTO images(status, cloud_identifier, text, version, build_number, product, update_version, entity_id, cloud)
        VALUES (299, 'ami-0e2e0e2e', '1.9.0', '1.9.0', '7', 'zul', 1, 'zul-aws-e2e', 'aws') ON CONFLICT (entity_id) DO NOTHING;
      INSERT INTO instance_types(cloud_identifier, text, gpu, price_per_hour, default_limit, compute_units, update_version, entity_id, cloud)
        VALUES ('m5.xlarge', '${GENERAL_TYPE.text}', false, 0.192, 2, 4, 1, '${GENERAL_TYPE.entityId}', 'aws') ON CONFLICT (entity_id) DO NOTHING;`);
    page.on("dialog", (d) => void d.accept());
    await ldapSignIn(page, origin, "bob", "bob-pw");
    await page.getByRole("link", { name: "New Zulcraft" }).click();
    await page.getByRole("link", { name: "AWS" }).click();
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText("Name must be set.").waitFor();
    await page.getByLabel("Name").fill("e2e-exp");
    assert.match(await page.getByLabel("System type").locator("option:checked").innerText(), new RegExp(GENERAL_TYPE.text));
    await page.getByRole("button", { name: "Create" }).click();
    await page.waitForURL(/\/systems\/[0-9a-f-]{36}$/);
    const status = page.getByTestId("system-status");
    const button = (name) => page.locator("header").getByRole("button", { name, exact: true });
    await button("Stop").waitFor({ timeout: 60000 });
    assert.equal(await status.innerText(), "started");
    const units = page.getByTestId("cu-indicator");
    await units.filter({ hasText: "CU: 4" }).waitFor();
    assert.equal(await page.getByTestId("ssh-command").innerText(), `ssh -i e2e-exp.id_rsa ubuntu@${env.stack.address}`);
    const keyLink = page.getByTestId("ssh-key-link");
    assert.equal(await keyLink.getAttribute("title"), "Download ssh key for this system. Please do not forget to chmod the downloaded file.");
    const key = await page.request.get(await keyLink.getAttribute("href"));
    assert.equal(key.status(), 200);
    assert.match(await key.text(), /PRIVATE KEY/, "the system's key is downloaded");
    await shot(page, "system-started");

    await button("Stop").click();
    await button("Start").waitFor({ timeout: 60000 });
    assert.equal(await status.innerText(), "stopped");
    await units.filter({ hasText: "CU: 0" }).waitFor();
    await button("Start").click();
    await button("Stop").waitFor({ timeout: 60000 });
    assert.equal(await status.innerText(), "started");
    await button("Destroy").click();
    await page.getByText(/terminat/).first().waitFor({ timeout: 60000 });
    await page.goto(`${origin}/systems`);
    await page.getByText("You have no systems.").waitFor();
  },
};
