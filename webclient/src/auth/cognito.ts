import { Amplify } from "aws-amplify";
import { fetchAuthSession, signInWithRedirect, signOut } from "aws-amplify/auth";
import { cognitoUserPoolsTokenProvider } from "aws-amplify/auth/cognito";
import "aws-amplify/auth/enable-oauth-listener";
import { Hub } from "aws-amplify/utils";
import { configApi } from "../api";
import { clearFragment } from "./finish";

export const COGNITO_CALLBACK = "/aws-cognito-callback";

async function configure(): Promise<void> {
  const cfg = await configApi.cognitoAuth();
  Amplify.configure({
    Auth: {
      Cognito: {
        userPoolId: cfg.userPoolId,
        userPoolClientId: cfg.userPoolWebClientId,
        loginWith: {
          oauth: {
            domain: cfg.domain,
            scopes: [],
            redirectSignIn: [cfg.redirectSignIn],
            redirectSignOut: [cfg.redirectSignOut],
            responseType: "token",
          },
        },
      },
    },
  });
}

export async function startCognitoLogin(): Promise<void> {
  await configure();
  // Tokens of an earlier sign-in (one the service refused, or one kept at a sign-out from this
  // service only) would make the redirect fail with "There is already a signed in user."; the
  // hosted page decides again, and its own session still spares the user a second password.
  await cognitoUserPoolsTokenProvider.tokenOrchestrator.clearTokens();
  await signInWithRedirect();
}

export function keyIdOf(jwt: string): string {
  const header = jwt.split(".")[0] ?? "";
  const json = atob(header.replace(/-/g, "+").replace(/_/g, "/"));
  const kid = (JSON.parse(json) as { kid?: unknown }).kid;
  return typeof kid === "string" ? kid : "";
}

// How long the callback page waits for the hosted sign-in's answer before it gives up.
const CALLBACK_WAIT_MS = 30000;

// Waits for the hosted sign-in's answer and gives the user's ID token with its key id.
export async function cognitoIdToken(): Promise<{ idToken: string; kid: string }> {
  const done = new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => {
      stop();
      reject(new Error("The AWS Cognito sign-in did not complete."));
    }, CALLBACK_WAIT_MS);
    const stop = Hub.listen("auth", ({ payload }) => {
      if (payload.event === "signInWithRedirect" || payload.event === "signInWithRedirect_failure") clearTimeout(timer);
      if (payload.event === "signInWithRedirect") {
        stop();
        resolve();
      } else if (payload.event === "signInWithRedirect_failure") {
        stop();
        reject(new Error(String((payload.data as { error?: { message?: string } })?.error?.message ?? "sign-in failed")));
      }
    });
  });
  await configure();
  try {
    await done;
  } finally {
    clearFragment();
  }
  const session = await fetchAuthSession();
  const idToken = session.tokens?.idToken?.toString() ?? "";
  if (!idToken) throw new Error("no ID token");
  return { idToken, kid: keyIdOf(idToken) };
}

export async function cognitoLogout(): Promise<void> {
  await configure();
  await signOut();
}
