// What every sign-in method does once the service accepted the user.
import { configApi, LoginResponse } from "../api";
import { signIn } from "../session";

export class LoginRefused extends Error {}

export async function finishLogin(res: LoginResponse): Promise<void> {
  if (!res.ok) throw new LoginRefused(res.error || "Wrong credentials.");
  if (!res.user || !res.token) throw new LoginRefused("The service answered without a user or a token.");
  const clouds = await configApi.enabledClouds();
  const python = await configApi.pythonClientUrl();
  const u = res.user;
  signIn(
    {
      id: u.id, name: u.name, email: u.email, role: u.role ?? 0, created: u.created,
      updated: u.updated, registrationSource: u.registrationSource ?? "",
    },
    res.token,
    { awsEnabled: clouds.awsEnabled === true, azureEnabled: clouds.azureEnabled === true, pythonClientUrl: python.url ?? "" },
  );
}

// Drops the URL fragment (it may hold tokens) without adding a history entry.
export function clearFragment(): void {
  if (location.hash) history.replaceState(null, "", location.pathname + location.search);
}
