// RPC answers the faked scenario set gives in chromium's network layer.

export const INTERNAL = "api.brisel.corvik.internal";
export const PUBLIC = "ai.brisel.corvik.v2";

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
