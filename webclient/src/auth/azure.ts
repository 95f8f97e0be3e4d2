import { PublicClientApplication } from "@azure/msal-browser";
import { configApi } from "../api";
import { clearFragment } from "./finish";

export const AZURE_CALLBACK = "/login-azure-callback";

function authorityHost(authority: string): string[] {
  try {
    return [new URL(authority).host];
  } catch {
    return [];
  }
}

async function client(): Promise<{ pca: PublicClientApplication; scopes: string[] }> {
  const cfg = await configApi.azureAuth();
  const pca = new PublicClientApplication({
    auth: {
      clientId: cfg.clientId,
      authority: cfg.authority,
      // The authority comes from the service's own settings, so its host needs no discovery call.
      knownAuthorities: authorityHost(cfg.authority),
      redirectUri: location.origin + AZURE_CALLBACK,
      // The callback page finishes the sign-in itself; going back to "/login/azure-ad" would start another.
      navigateToLoginRequestUrl: false,
    },
    cache: { cacheLocation: "localStorage", storeAuthStateInCookie: true },
  });
  await pca.initialize();
  return { pca, scopes: cfg.graphScopes ?? [] };
}

export async function startAzureLogin(): Promise<void> {
  const { pca, scopes } = await client();
  await pca.loginRedirect({ scopes });
}

// Back from the identity platform: an access token for the graph scopes, without user interaction.
export async function azureAccessToken(): Promise<string> {
  const { pca, scopes } = await client();
  const result = await pca.handleRedirectPromise().finally(clearFragment);
  const account = result?.account ?? pca.getAllAccounts()[0];
  if (!account) throw new Error("no signed-in account");
  const token = await pca.acquireTokenSilent({ scopes, account });
  return token.accessToken;
}

export async function azureLogout(): Promise<void> {
  const { pca } = await client();
  await pca.logoutRedirect({ postLogoutRedirectUri: location.origin + "/login" });
}
