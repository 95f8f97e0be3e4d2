// The Twirp JSON call convention of both RPC interfaces, with the session headers.
import { getToken, noteBackendSession, setToken } from "./session";

export const PUBLIC_PACKAGE = "ai.brisel.corvik.v2";
export const INTERNAL_PACKAGE = "api.brisel.corvik.internal";

export const TOKEN_HEADER = "X-Corvik-Token";
export const BACKEND_SESSION_HEADER = "X-Corvik-Backend-Session-ID";

export class RpcError extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly status: number,
    readonly meta: Record<string, string> = {},
  ) {
    super(message);
    this.name = "RpcError";
  }
}

export class UnauthorizedError extends RpcError {
  constructor(message = "unauthorized") {
    super("unauthenticated", message, 401);
    this.name = "UnauthorizedError";
  }
}

export interface CallOptions {
  // The update-plan upload must not lose its page to a reload in the middle of an upload.
  skipSessionReload?: boolean;
  extraHeaders?: Record<string, string>;
}

// Hooks the tests replace; the page uses the browser's own.
export const env = {
  fetch: (input: string, init: RequestInit): Promise<Response> => fetch(input, init),
  reload: (): void => window.location.reload(),
  origin: (): string => window.location.origin,
};

// The page's own origin, except the development server on port 3000, whose service listens on 8088.
export function serviceOrigin(origin: string = env.origin()): string {
  const u = new URL(origin);
  if ((u.hostname === "localhost" || u.hostname === "127.0.0.1") && u.port === "3000") {
    u.port = "8088";
  }
  return u.origin;
}

export function methodUrl(pkg: string, service: string, method: string): string {
  return `${serviceOrigin()}/twirp/${pkg}.${service}/${method}`;
}

// Snake case of the interface definition to the lowerCamelCase JSON names ("brisel_3_available" ->
// "brisel3Available"), applied to every key so either spelling of an answer reads the same.
export function camelKey(key: string): string {
  return key.replace(/_+([a-zA-Z0-9])/g, (_m, c: string) => c.toUpperCase());
}

export function camelize(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(camelize);
  if (value !== null && typeof value === "object") {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) out[camelKey(k)] = camelize(v);
    return out;
  }
  return value;
}

async function errorFrom(res: Response): Promise<RpcError> {
  const text = await res.text().catch(() => "");
  try {
    const body = JSON.parse(text) as { code?: unknown; msg?: unknown; meta?: unknown };
    if (typeof body.code === "string") {
      const meta = body.meta && typeof body.meta === "object" ? (body.meta as Record<string, string>) : {};
      return new RpcError(body.code, typeof body.msg === "string" ? body.msg : "", res.status, meta);
    }
  } catch {
    // not an RPC error body: a proxy or the network in between answered
  }
  return new RpcError("internal", `Error from intermediary with HTTP status code ${res.status} ${res.statusText}`.trim(), res.status);
}

export async function call<Res>(
  pkg: string,
  service: string,
  method: string,
  request: object = {},
  options: CallOptions = {},
): Promise<Res> {
  const headers: Record<string, string> = { "Content-Type": "application/json", ...options.extraHeaders };
  const token = getToken();
  if (token) headers[TOKEN_HEADER] = token;

  let res: Response;
  try {
    res = await env.fetch(methodUrl(pkg, service, method), {
      method: "POST",
      headers,
      body: JSON.stringify(request),
      credentials: "same-origin",
    });
  } catch (e) {
    throw new RpcError("unavailable", `The service cannot be reached: ${(e as Error).message}`, 0);
  }

  if (res.status === 401) throw new UnauthorizedError(await errorFrom(res).then((e) => e.message));

  // Only while the call's token is still the stored one: an answer to a call sent before a
  // sign-out, a refused token or another sign-in would bring back a session that has ended.
  const renewed = res.headers.get(TOKEN_HEADER);
  if (renewed && getToken() === token) setToken(renewed);
  const backendSession = res.headers.get(BACKEND_SESSION_HEADER);
  if (backendSession && noteBackendSession(backendSession) && !options.skipSessionReload) {
    console.log("Backend session ID changed, doing hard refresh");
    env.reload();
  }

  if (!res.ok) throw await errorFrom(res);
  const text = await res.text();
  if (text.trim() === "") return {} as Res;
  try {
    return camelize(JSON.parse(text)) as Res;
  } catch {
    throw new RpcError("internal", "The service answered with a body that is not JSON", res.status);
  }
}

export function isUnauthorized(e: unknown): boolean {
  return e instanceof UnauthorizedError;
}

export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message || (e as RpcError).code || String(e);
  return String(e);
}
