// What the client keeps in the browser between page loads. Every read goes to storage so that
// several tabs of the same origin see one session.

export const TOKEN_KEY = "ai.brisel.corvik.auth.token";
export const USER_KEY = "ai.brisel.corvik.user";
export const CONFIG_KEY = "ai.brisel.corvik.config";
export const BACKEND_SESSION_KEY = "ai.brisel.corvik.backend.session.id";

export const REGISTRATION_AZURE_AD = "azure-ad";
export const REGISTRATION_AWS_COGNITO = "aws-cognito";

export interface SessionUser {
  id: string;
  name: string;
  email: string;
  role: number;
  created: string;
  updated: string;
  registrationSource: string;
}

export interface ClientConfig {
  awsEnabled: boolean;
  azureEnabled: boolean;
  pythonClientUrl: string;
}

function readJson<T>(key: string): T | null {
  const raw = localStorage.getItem(key);
  if (raw === null) return null;
  try {
    return JSON.parse(raw) as T;
  } catch {
    // A damaged entry counts as absent rather than breaking every page.
    return null;
  }
}

export function getToken(): string | null {
  const t = localStorage.getItem(TOKEN_KEY);
  return t ? t : null;
}

export function setToken(token: string): void {
  localStorage.setItem(TOKEN_KEY, token);
}

export function getUser(): SessionUser | null {
  const u = readJson<SessionUser>(USER_KEY);
  return u && typeof u === "object" && typeof u.id === "string" ? u : null;
}

export function getConfig(): ClientConfig {
  const c = readJson<Partial<ClientConfig>>(CONFIG_KEY) ?? {};
  return {
    awsEnabled: c.awsEnabled === true,
    azureEnabled: c.azureEnabled === true,
    pythonClientUrl: typeof c.pythonClientUrl === "string" ? c.pythonClientUrl : "",
  };
}

export function isSignedIn(): boolean {
  return getUser() !== null && getToken() !== null;
}

export function isAdmin(user: SessionUser | null = getUser()): boolean {
  return user !== null && user.role >= 1000;
}

// Stores what a successful login gives; the config first so that no page sees a user without it.
export function signIn(user: SessionUser, token: string, config: ClientConfig): void {
  localStorage.setItem(CONFIG_KEY, JSON.stringify(config));
  localStorage.setItem(USER_KEY, JSON.stringify(user));
  setToken(token);
}

export function signOut(): void {
  localStorage.removeItem(USER_KEY);
  localStorage.removeItem(TOKEN_KEY);
}

// Records the service's session id; true when a different one had been seen before, which
// means the service restarted and may carry another client.
export function noteBackendSession(id: string): boolean {
  const before = localStorage.getItem(BACKEND_SESSION_KEY);
  localStorage.setItem(BACKEND_SESSION_KEY, id);
  return before !== null && before !== id;
}
