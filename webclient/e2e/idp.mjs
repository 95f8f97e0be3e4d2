// Local stand-ins for the identity providers, as a small Node HTTP server pair with keys of its own:
//  - HTTPS (the browser's side, under the names in HOSTS, which chromium maps to this server): the
//    Cognito hosted sign-in (implicit grant) and logout, and the Microsoft identity platform of one
//    tenant (metadata, authorize, token with the PKCE check, logout);
//  - HTTP (the service's side): the user pool's key set and the two Graph calls of an Azure sign-in.
// Identity tokens are RS256-signed with a locally made RSA key whose public half the key set gives.
import { execFileSync } from "node:child_process";
import { createHash, createSign, generateKeyPairSync, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer as createHttp } from "node:http";
import { createServer as createHttps } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const HOSTS = { cognito: "cognito.idp.test", azure: "login.idp.test" };
export const POOL = { region: "eu-west-1", id: "eu-west-1_E2ePool", client: "web-client-1", kid: "pool-key-1" };
export const AZURE = {
  tenant: "tenant-1", clientId: "azure-client-1", objectId: "oid-grace", enterpriseApp: "enterprise-app-1", adminRole: "admin-role-1",
};
// The people the providers know. The Cognito one is in the users' group; Graph gives the Azure one
// the administrators' role of the enterprise application.
export const COGNITO_USER = { username: "carla", email: "carla@corvik.test", name: "Carla Cognito", groups: ["corvik-users"] };
export const AZURE_USER = { displayName: "Grace Graph", mail: "grace@corvik.test", userPrincipalName: "grace@corvik.test" };

const b64url = (v) => Buffer.from(typeof v === "string" ? v : JSON.stringify(v)).toString("base64url");

function listen(server) {
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server.address().port)));
}

function selfSignedCertificate() {
  const dir = mkdtempSync(join(tmpdir(), "corvik-e2e-idp-"));
  try {
    execFileSync("openssl", [
      "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=idp.test",
      "-addext", `subjectAltName=DNS:${HOSTS.cognito},DNS:${HOSTS.azure}`,
      "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem"),
    ], { stdio: "ignore" });
    return { key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export async function startIdentityProviders() {
  const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  // A key the pool never published, for tokens the service must refuse.
  const foreign = generateKeyPairSync("rsa", { modulusLength: 2048 }).privateKey;
  const options = { forgeCognito: false };
  const sign = (header, claims, key = privateKey) => {
    const input = `${b64url(header)}.${b64url(claims)}`;
    return `${input}.${createSign("RSA-SHA256").update(input).sign(key).toString("base64url")}`;
  };
  const seen = [];  // "<side> <method> <path>", in order
  const graphTokens = new Set();
  let azurePending = null;
  let origin = "";  // the web client's, for CORS; set once the service runs

  const cors = () => ({
    "access-control-allow-origin": origin, "access-control-allow-methods": "GET, POST, OPTIONS",
    "access-control-allow-headers": "*", "access-control-allow-credentials": "true",
  });
  const json = (res, status, body, headers = {}) => {
    res.writeHead(status, { "content-type": "application/json", ...headers });
    res.end(JSON.stringify(body));
  };
  const redirect = (res, location) => { res.writeHead(302, { location }); res.end(); };
  const body = (req) => new Promise((resolve) => {
    const parts = [];
    req.on("data", (c) => parts.push(c));
    req.on("end", () => resolve(Buffer.concat(parts).toString()));
  });

  function cognitoTokens() {
    const now = Math.floor(Date.now() / 1000);
    const common = { sub: "sub-carla", iss: `https://cognito-idp.${POOL.region}.amazonaws.com/${POOL.id}`, iat: now, exp: now + 3600, auth_time: now };
    return {
      id_token: sign({ alg: "RS256", kid: POOL.kid }, {
        ...common, aud: POOL.client, email: COGNITO_USER.email, name: COGNITO_USER.name,
        "cognito:username": COGNITO_USER.username, "cognito:groups": COGNITO_USER.groups, token_use: "id",
      }, options.forgeCognito ? foreign : privateKey),
      access_token: sign({ alg: "RS256", kid: POOL.kid }, {
        ...common, client_id: POOL.client, username: COGNITO_USER.username, token_use: "access", jti: randomBytes(8).toString("hex"),
      }),
    };
  }

  async function browserSide(req, res) {
    const url = new URL(req.url, `https://${req.headers.host}`);
    const host = (req.headers.host ?? "").split(":")[0];
    seen.push(`browser ${req.method} ${host}${url.pathname}`);
    if (host === HOSTS.cognito) {
      if (url.pathname === "/oauth2/authorize") {
        const fragment = new URLSearchParams({
          ...cognitoTokens(),
          state: url.searchParams.get("state") ?? "", token_type: "Bearer", expires_in: "3600",
        });
        return redirect(res, `${url.searchParams.get("redirect_uri")}#${fragment}`);
      }
      if (url.pathname === "/logout") return redirect(res, url.searchParams.get("logout_uri") ?? "/");
      return json(res, 404, {});
    }
    const base = `https://${HOSTS.azure}/${AZURE.tenant}`;
    if (req.method === "OPTIONS") { res.writeHead(204, cors()); return res.end(); }
    if (url.pathname === `/${AZURE.tenant}/v2.0/.well-known/openid-configuration`) {
      return json(res, 200, {
        issuer: `${base}/v2.0`, authorization_endpoint: `${base}/oauth2/v2.0/authorize`,
        token_endpoint: `${base}/oauth2/v2.0/token`, end_session_endpoint: `${base}/oauth2/v2.0/logout`,
        jwks_uri: `${base}/discovery/v2.0/keys`, response_modes_supported: ["query", "fragment", "form_post"],
      }, cors());
    }
    if (url.pathname === `/${AZURE.tenant}/oauth2/v2.0/authorize`) {
      if (url.searchParams.get("client_id") !== AZURE.clientId) return json(res, 400, { error: "unauthorized_client" });
      azurePending = { nonce: url.searchParams.get("nonce"), challenge: url.searchParams.get("code_challenge"), code: randomBytes(8).toString("hex") };
      const answer = new URLSearchParams({
        code: azurePending.code, state: url.searchParams.get("state") ?? "", client_info: b64url({ uid: AZURE.objectId, utid: AZURE.tenant }),
      });
      const back = url.searchParams.get("redirect_uri");
      return redirect(res, url.searchParams.get("response_mode") === "query" ? `${back}?${answer}` : `${back}#${answer}`);
    }
    if (url.pathname === `/${AZURE.tenant}/oauth2/v2.0/token` && req.method === "POST") {
      const form = new URLSearchParams(await body(req));
      const challenge = createHash("sha256").update(form.get("code_verifier") ?? "").digest("base64url");
      if (!azurePending || form.get("code") !== azurePending.code || challenge !== azurePending.challenge) {
        return json(res, 400, { error: "invalid_grant" }, cors());
      }
      const now = Math.floor(Date.now() / 1000);
      const accessToken = `graph-access-${randomBytes(12).toString("hex")}`;
      graphTokens.add(accessToken);
      const idToken = sign({ alg: "RS256", typ: "JWT", kid: "tenant-key" }, {
        aud: AZURE.clientId, iss: `${base}/v2.0`, iat: now, nbf: now, exp: now + 3600, nonce: azurePending.nonce,
        oid: AZURE.objectId, sub: "sub-grace", tid: AZURE.tenant, name: AZURE_USER.displayName, preferred_username: AZURE_USER.mail,
      });
      azurePending = null;
      return json(res, 200, {
        token_type: "Bearer", scope: "user.read openid profile offline_access", expires_in: 3600, ext_expires_in: 3600,
        access_token: accessToken, id_token: idToken, client_info: b64url({ uid: AZURE.objectId, utid: AZURE.tenant }),
      }, cors());
    }
    if (url.pathname === `/${AZURE.tenant}/oauth2/v2.0/logout`) {
      return redirect(res, url.searchParams.get("post_logout_redirect_uri") ?? origin);
    }
    return json(res, 404, {}, cors());
  }

  const plans = new Map();
  function serviceSide(req, res) {
    const url = new URL(req.url, "http://127.0.0.1");
    seen.push(`service ${req.method} ${url.pathname}`);
    if (url.pathname === `/${POOL.id}/.well-known/jwks.json`) {
      return json(res, 200, { keys: [{ ...publicKey.export({ format: "jwk" }), kid: POOL.kid, alg: "RS256", use: "sig" }] });
    }
    if (url.pathname.startsWith("/graph/")) {
      const token = (req.headers.authorization ?? "").replace(/^Bearer /, "");
      if (!graphTokens.has(token)) return json(res, 401, { error: { code: "InvalidAuthenticationToken" } });
      if (url.pathname === "/graph/v1.0/me") return json(res, 200, { id: AZURE.objectId, ...AZURE_USER });
      if (url.pathname === `/graph/beta/users/${AZURE.objectId}/appRoleAssignments`) {
        return json(res, 200, { value: [{ appRoleId: AZURE.adminRole, resourceId: AZURE.enterpriseApp }] });
      }
    }
    if (plans.has(url.pathname)) {
      res.writeHead(200, { "content-type": "application/octet-stream" });
      return res.end(plans.get(url.pathname));
    }
    return json(res, 404, {});
  }

  const tls = selfSignedCertificate();
  const https = createHttps(tls, (req, res) => void browserSide(req, res));
  const http = createHttp(serviceSide);
  const httpsPort = await listen(https);
  const httpPort = await listen(http);
  return {
    httpsPort,
    serviceUrl: `http://127.0.0.1:${httpPort}`,
    seen,
    // forgeCognito: the hosted sign-in signs identity tokens with a key of no pool.
    options,
    setOrigin: (o) => { origin = o; },
    // Serves `text` at the service's side under `path` (update plans).
    publish: (path, text) => { plans.set(path, text); return `http://127.0.0.1:${httpPort}${path}`; },
    // Chromium's rule sending the providers' names (port 443, as the page's policy expects) here.
    resolverRule: `MAP ${HOSTS.cognito}:443 127.0.0.1:${httpsPort},MAP ${HOSTS.azure}:443 127.0.0.1:${httpsPort}`,
    stop: () => Promise.all([https, http].map((s) => new Promise((r) => { s.closeAllConnections?.(); s.close(r); }))),
  };
}
