import { JSX } from "preact";
import { useEffect } from "preact/hooks";
import { Layout } from "./components";
import { match, navigate, usePath } from "./router";
import { isAdmin, isSignedIn } from "./session";
import * as A from "./views/admin";
import * as L from "./views/login";
import * as S from "./views/systems";

type Route = [string, (p: Record<string, string>) => JSX.Element];

// Reachable without a session; everything else needs one.
const open: Route[] = [
  ["/login", () => <L.LoginChoice />],
  ["/login/ldap", () => <L.PasswordLogin kind="ldap" />],
  ["/login/active-directory", () => <L.PasswordLogin kind="active-directory" />],
  ["/login/azure-ad", () => <L.AzureLogin />],
  ["/login-azure-callback", () => <L.AzureCallback />],
  ["/login/aws-cognito", () => <L.CognitoLogin />],
  ["/aws-cognito-callback", () => <L.CognitoCallback />],
  ["/logout", () => <L.Logout />],
];

const user: Route[] = [
  ["/", () => <S.SystemsList />],
  ["/systems", () => <S.SystemsList />],
  ["/system/:product/cloud-select", (p) => <S.CloudSelect product={p.product} />],
  ["/system/new/:cloud/:product", (p) => <S.NewSystem cloud={p.cloud} product={p.product} />],
  ["/systems/:systemId", (p) => <S.SystemDetails systemId={p.systemId} />],
  ["/systems/:systemId/edit-config-toml", (p) => <S.EditSystemConfigToml systemId={p.systemId} />],
  ["/systems/:systemId/scale", (p) => <S.ScaleSystem systemId={p.systemId} />],
  ["/systems/:systemId/edit-idle-timeout", (p) => <S.EditIdleTimeout systemId={p.systemId} />],
  ["/api-keys", () => <S.ApiKeys />],
];

const admin: Route[] = [
  ["/admin/systems", () => <A.AdminSystems />],
  ["/admin/experiments", () => <A.AdminExperiments />],
  ["/admin/users", () => <A.AdminUsers />],
  ["/admin/user/:userId", (p) => <A.AdminUser userId={p.userId} />],
  ["/admin/user/:userId/edit-az-limits", (p) => <A.AdminUserLimits userId={p.userId} />],
  ["/admin/:cloud/system-types", (p) => <A.AdminSystemTypes cloud={p.cloud} />],
  ["/admin/:cloud/system-types/:instanceTypeId/edit", (p) => <A.AdminSystemTypeEdit cloud={p.cloud} instanceTypeId={p.instanceTypeId} />],
  ["/admin/:cloud/images", (p) => <A.AdminImages cloud={p.cloud} />],
  ["/admin/azure/tags", () => <A.AdminTags />],
  ["/admin/azure/tag/new", () => <A.AdminTagNew />],
  ["/admin/azure/tag/:tagId/edit", (p) => <A.AdminTagEdit tagId={p.tagId} />],
  ["/admin/edit-config-toml", () => <A.AdminDefaultConfigToml />],
  ["/admin/check-updates", () => <A.CheckUpdates />],
  ["/admin/plans/:planId", (p) => <A.PlanReview planId={p.planId} />],
  ["/admin/logs", () => <A.AdminLogs />],
  ["/admin/about", () => <A.AdminAbout />],
];

function find(routes: Route[], path: string): JSX.Element | null {
  for (const [pattern, view] of routes) {
    const params = match(pattern, path);
    if (params) return view(params);
  }
  return null;
}

function Redirect(props: { to: string }) {
  useEffect(() => navigate(props.to, true), [props.to]);
  return null;
}

export function App() {
  const path = usePath();
  const openView = find(open, path);
  if (openView) return openView;
  if (!isSignedIn()) return <Redirect to="/login" />;
  // The key makes a new address a fresh view, so no state of one system leaks into another.
  const view = find(user, path) ?? (isAdmin() ? find(admin, path) : null);
  return (
    <Layout>
      <div key={path}>{view ?? <section><h1>Page not found</h1><a href="/" onClick={(e) => { e.preventDefault(); navigate("/"); }}>Back</a></section>}</div>
    </Layout>
  );
}
