import { useEffect, useState } from "preact/hooks";
import { loginApi, LoginResponse } from "../api";
import { clearFragment, finishLogin, LoginRefused } from "../auth/finish";
import { ErrorPage, Link, Spinner, InlineError } from "../components";
import { errorText } from "../rpc";
import { navigate } from "../router";
import { getUser, isSignedIn, REGISTRATION_AWS_COGNITO, REGISTRATION_AZURE_AD, signOut } from "../session";

function Frame(props: { children: preact.ComponentChildren }) {
  return (
    <div class="login" style={{ backgroundImage: "url(/dist/31ec9b38c838c581e7dead6c52a6e208.png)" }}>
      <img src="/dist/images/corvik_logo.png" alt="Corvik" width={186} height={154} />
      {props.children}
    </div>
  );
}

export function LoginChoice() {
  const [methods, setMethods] = useState<Awaited<ReturnType<typeof loginApi.methods>> | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    if (isSignedIn()) {
      navigate("/", true);
      return;
    }
    loginApi.methods().then(setMethods, setError);
  }, []);
  if (error) return <Frame><ErrorPage error={error} /></Frame>;
  return (
    <Frame>
      <h1>Sign in to Corvik</h1>
      {!methods ? <Spinner /> : (
        <div class="login-buttons">
          {methods.ldapEnabled && <Link class="button" href="/login/ldap">Login using LDAP</Link>}
          {methods.adEnabled && <Link class="button" href="/login/active-directory">Login using ActiveDirectory</Link>}
          {methods.azureAdEnabled && <Link class="button" href="/login/azure-ad">Login using Azure ActiveDirectory</Link>}
          {methods.awsCognitoEnabled && <Link class="button" href="/login/aws-cognito">Login using AWS Cognito</Link>}
          {!methods.ldapEnabled && !methods.adEnabled && !methods.azureAdEnabled && !methods.awsCognitoEnabled &&
            <p>No sign-in method is enabled.</p>}
        </div>
      )}
    </Frame>
  );
}

async function complete(login: Promise<LoginResponse>): Promise<void> {
  await finishLogin(await login);
  navigate("/", true);
}

export function PasswordLogin(props: { kind: "ldap" | "active-directory" }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const submit = async (e: Event) => {
    e.preventDefault();
    const problems: string[] = [];
    if (!username.trim()) problems.push("Username must be set.");
    if (!password) problems.push("Password must be set.");
    setErrors(problems);
    if (problems.length) return;
    setBusy(true);
    try {
      await complete(props.kind === "ldap" ? loginApi.ldap(username, password) : loginApi.activeDirectory(username, password));
    } catch (err) {
      setErrors([errorText(err)]);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Frame>
      <h1>{props.kind === "ldap" ? "LDAP login" : "ActiveDirectory login"}</h1>
      <form onSubmit={submit} class="form" noValidate>
        <label class="field"><span>Username</span>
          <input name="username" autoComplete="username" autoFocus value={username}
            onInput={(e) => setUsername(e.currentTarget.value)} disabled={busy} /></label>
        <label class="field"><span>Password</span>
          <input name="password" type="password" autoComplete="current-password" value={password}
            onInput={(e) => setPassword(e.currentTarget.value)} disabled={busy} /></label>
        {errors.map((t) => <InlineError key={t} text={t} />)}
        <div class="actions">
          <button type="submit" disabled={busy}>{busy ? "Signing in..." : "Login"}</button>
          <Link href="/login">Other methods</Link>
        </div>
      </form>
    </Frame>
  );
}

// Runs `start` once and shows its failure; used by the redirecting sign-ins and their callbacks.
function Redirecting(props: { start: () => Promise<void>; text: string }) {
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    props.start().catch((e) => setError(e instanceof LoginRefused ? e.message : errorText(e)));
  }, []);
  return (
    <Frame>
      {error ? <><InlineError text={error} /><Link class="button" href="/login">Back</Link></> : <Spinner text={props.text} />}
    </Frame>
  );
}

export function AzureLogin() {
  return <Redirecting text="Redirecting to Azure ActiveDirectory..." start={async () => {
    const { startAzureLogin } = await import("../auth/azure");
    await startAzureLogin();
  }} />;
}

export function AzureCallback() {
  return <Redirecting text="Signing in..." start={async () => {
    const { azureAccessToken } = await import("../auth/azure");
    let token: string;
    try {
      token = await azureAccessToken();
    } catch (e) {
      console.error(e);
      throw new Error("Active Directory error occurred");
    } finally {
      clearFragment();
    }
    try {
      await complete(loginApi.azureAd(token));
    } catch (e) {
      if (e instanceof LoginRefused) throw e;
      throw new Error(`Cannot log in. This is probably caused by insufficient permissions. ${errorText(e)}`);
    }
  }} />;
}

export function CognitoLogin() {
  return <Redirecting text="Redirecting to AWS Cognito..." start={async () => {
    const { startCognitoLogin } = await import("../auth/cognito");
    await startCognitoLogin();
  }} />;
}

export function CognitoCallback() {
  return <Redirecting text="Signing in..." start={async () => {
    const { cognitoIdToken } = await import("../auth/cognito");
    const { idToken, kid } = await cognitoIdToken();
    await complete(loginApi.awsCognito(idToken, kid));
  }} />;
}

export function Logout() {
  useEffect(() => {
    const user = getUser();
    signOut();
    void (async () => {
      try {
        if (user?.registrationSource === REGISTRATION_AZURE_AD && confirm("Do you want to logout from Azure as well?")) {
          const { azureLogout } = await import("../auth/azure");
          await azureLogout();
          return;
        }
        if (user?.registrationSource === REGISTRATION_AWS_COGNITO && confirm("Do you want to logout from AWS Cognito as well?")) {
          const { cognitoLogout } = await import("../auth/cognito");
          await cognitoLogout();
          return;
        }
      } catch (e) {
        console.error(e);
      }
      navigate("/login", true);
    })();
  }, []);
  return <Frame><Spinner text="Signing out..." /></Frame>;
}
