// Stand-ins the browser tests answer in chromium's network layer: RPC methods whose services are
// still being built, and the identity providers' sign-in pages and token endpoint.
import { createHash } from "node:crypto";

export const INTERNAL = "api.brisel.corvik.internal";
export const PUBLIC = "ai.brisel.corvik.v2";

const b64url = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");

// An unsigned-looking JWT: the client never verifies signatures, the service does.
export function jwt(header, claims) {
  return `${b64url(header)}.${b64url(claims)}.${b64url(createHash("sha256").update(JSON.stringify(claims)).digest())}`;
}

export function loginUser(overrides = {}) {
  return {
    id: "0f8e5b0c-1d2e-4f50-8a6b-7c8d9e0f1a2b", name: "Ada Lovelace", email: "ada@example.org", role: 100,
    created: "2026-01-01 00:00:00 +0000 UTC", updated: "2026-01-01 00:00:00 +0000 UTC", registration_source: "ldap",
    ...overrides,
  };
}

export function baseStandIns(methods) {
  return {
    [`${INTERNAL}.LoginService/GetAvailableLoginMethods`]: () => ({
      ldap_enabled: false, azure_ad_enabled: false, aws_cognito_enabled: false, ad_enabled: false, ...methods,
    }),
    [`${INTERNAL}.ConfigService/GetEnabledClouds`]: () => ({ azure_enabled: false, aws_enabled: true }),
    [`${INTERNAL}.ConfigService/GetPythonClientUrl`]: () => ({ url: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" }),
    [`${INTERNAL}.AlertService/List`]: () => ({ alerts: [] }),
    [`${PUBLIC}.SystemService/GetCUConsumptionInfo`]: () => ({ available_cu: -1, consumed_cu: 0, systems_consumption_info: [] }),
    [`${PUBLIC}.SystemService/List`]: () => ({ systems: [], can_launch: true, zul_available: true, brisel_3_available: false, storage_available: false }),
  };
}

// Routes every RPC call of `page`: a method with a stand-in gets its body with the real answer's
// headers (the backend session id among them); the others reach the server unchanged. Returns the
// log of stand-in calls ({ method, body, token, url }).
export async function routeRpc(page, standIns) {
  const log = [];
  await page.route("**/twirp/**", async (route) => {
    const method = new URL(route.request().url()).pathname.replace("/twirp/", "");
    const real = await route.fetch();
    const answer = standIns[method];
    if (!answer) return route.fulfill({ response: real });
    const body = route.request().postDataJSON() ?? {};
    log.push({ method, body, token: route.request().headers()["x-corvik-token"] ?? "", url: page.url() });
    const a = await answer(body, log);
    const headers = { ...real.headers(), "content-type": "application/json", ...(a?.headers ?? {}) };
    delete headers["content-length"];
    if (a?.status) return route.fulfill({ status: a.status, headers, body: JSON.stringify(a.body ?? {}) });
    return route.fulfill({ status: 200, headers, body: JSON.stringify(a?.body ?? a) });
  });
  return log;
}

const cors = (origin) => ({
  "access-control-allow-origin": origin,
  "access-control-allow-methods": "GET, POST, OPTIONS",
  "access-control-allow-headers": "*",
  "access-control-allow-credentials": "true",
});

// The user pool's hosted sign-in with the implicit grant: authorize answers with the tokens in the
// fragment of the redirect address; logout sends the browser back to the sign-out address.
export async function fakeCognito(page, domain, tokens) {
  const seen = [];
  await page.route(`https://${domain}/**`, async (route) => {
    const url = new URL(route.request().url());
    seen.push(url.pathname);
    if (url.pathname === "/oauth2/authorize") {
      const back = url.searchParams.get("redirect_uri");
      const fragment = new URLSearchParams({
        id_token: tokens.idToken, access_token: tokens.accessToken, state: url.searchParams.get("state") ?? "",
        token_type: "Bearer", expires_in: "3600",
      });
      return route.fulfill({ status: 302, headers: { location: `${back}#${fragment}` } });
    }
    if (url.pathname === "/logout") {
      return route.fulfill({ status: 302, headers: { location: url.searchParams.get("logout_uri") ?? "/" } });
    }
    return route.fulfill({ status: 404, body: "" });
  });
  return seen;
}

// The Microsoft identity platform for one tenant: metadata, the authorize page (code in the
// fragment or the query, as asked), the token endpoint (which checks the PKCE verifier) and logout.
export async function fakeAzure(page, { host, tenant, clientId, origin, accessToken }) {
  const seen = [];
  const base = `https://${host}/${tenant}`;
  let pending = null;
  await page.route(`https://${host}/**`, async (route) => {
    const req = route.request();
    const url = new URL(req.url());
    seen.push(url.pathname);
    if (req.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors(origin) });
    if (url.pathname.endsWith("/.well-known/openid-configuration")) {
      return route.fulfill({
        status: 200, headers: { "content-type": "application/json", ...cors(origin) },
        body: JSON.stringify({
          issuer: `${base}/v2.0`, authorization_endpoint: `${base}/oauth2/v2.0/authorize`,
          token_endpoint: `${base}/oauth2/v2.0/token`, end_session_endpoint: `${base}/oauth2/v2.0/logout`,
          jwks_uri: `${base}/discovery/v2.0/keys`, response_modes_supported: ["query", "fragment", "form_post"],
        }),
      });
    }
    if (url.pathname.endsWith("/oauth2/v2.0/authorize")) {
      pending = { nonce: url.searchParams.get("nonce"), challenge: url.searchParams.get("code_challenge") };
      const answer = new URLSearchParams({ code: "fake-code", state: url.searchParams.get("state") ?? "", client_info: b64url({ uid: "oid-1", utid: tenant }) });
      const back = url.searchParams.get("redirect_uri");
      const location = url.searchParams.get("response_mode") === "query" ? `${back}?${answer}` : `${back}#${answer}`;
      return route.fulfill({ status: 302, headers: { location } });
    }
    if (url.pathname.endsWith("/oauth2/v2.0/token")) {
      const form = new URLSearchParams(req.postData() ?? "");
      const verifier = form.get("code_verifier") ?? "";
      const challenge = createHash("sha256").update(verifier).digest("base64url");
      if (!pending || form.get("code") !== "fake-code" || challenge !== pending.challenge) {
        return route.fulfill({ status: 400, headers: { "content-type": "application/json", ...cors(origin) }, body: JSON.stringify({ error: "invalid_grant" }) });
      }
      const now = Math.floor(Date.now() / 1000);
      const idToken = jwt({ alg: "RS256", typ: "JWT", kid: "k" }, {
        aud: clientId, iss: `${base}/v2.0`, iat: now, nbf: now, exp: now + 3600, nonce: pending.nonce,
        oid: "oid-1", sub: "sub-1", tid: tenant, name: "Ada Lovelace", preferred_username: "ada@example.org",
      });
      return route.fulfill({
        status: 200, headers: { "content-type": "application/json", ...cors(origin) },
        body: JSON.stringify({
          token_type: "Bearer", scope: "user.read openid profile offline_access", expires_in: 3600, ext_expires_in: 3600,
          access_token: accessToken, id_token: idToken, client_info: b64url({ uid: "oid-1", utid: tenant }),
        }),
      });
    }
    if (url.pathname.endsWith("/oauth2/v2.0/logout")) {
      return route.fulfill({ status: 302, headers: { location: url.searchParams.get("post_logout_redirect_uri") ?? origin } });
    }
    return route.fulfill({ status: 404, headers: cors(origin), body: "" });
  });
  return seen;
}
