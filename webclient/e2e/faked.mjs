// The scenarios that only answers faked in chromium's network layer can show: an action's progress
// state held open and its refusal text, and every page coping with answers that lack fields. The
// page itself comes from the real `server`.
import assert from "node:assert/strict";
import { until } from "./common.mjs";
import { baseStandIns, loginUser, PUBLIC, routeRpc } from "./fakes.mjs";
import { startServer } from "./server.mjs";

export async function setup(binary, sourceDir) {
  return { server: await startServer(binary, sourceDir) };
}

export const scenarios = {
  async "a lifecycle action's progress state, its refusal and the unit count after it"({ page, origin, shot }) {
    const system = {
      id: "5e1f0c7a-4b2d-4c3e-9f10-a1b2c3d4e5f6", name: "exp-2", status: 299, product: "zul", version: "1.9.0", cloud: "aws",
      instance_type: "m5.xlarge", ip_address: "10.0.0.9", owner: loginUser().id, ssh_auth_method: "custom-ssh-keys", idle_timeout_interval: 60,
    };
    let release;
    const stopAnswered = new Promise((r) => { release = r; });
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${PUBLIC}.SystemService/Get`]: () => ({ system, models: [], tags: [] }),
      [`${PUBLIC}.SystemService/Stop`]: async () => {
        await stopAnswered;
        return { error: { type: "precondition_failed", message: "System is already stopping" } };
      },
    });
    await page.addInitScript(([user]) => {
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-s");
      localStorage.setItem("ai.brisel.corvik.config", JSON.stringify({ awsEnabled: true, azureEnabled: false, pythonClientUrl: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" }));
    }, [{ ...loginUser(), registrationSource: "ldap" }]);
    await page.goto(`${origin}/systems/${system.id}`);
    await page.getByTestId("ssh-command").waitFor();

    const unitsBefore = log.filter((c) => c.method.endsWith("GetCUConsumptionInfo")).length;
    await page.getByRole("button", { name: "Stop" }).first().click();
    await page.getByText("Stopping...").waitFor();
    await shot(page, "system-stopping");
    release();
    await page.getByText("System is already stopping").waitFor();
    await page.getByRole("button", { name: "Stop" }).first().waitFor();
    await until(() => log.filter((c) => c.method.endsWith("GetCUConsumptionInfo")).length > unitsBefore, "the unit count is asked again after the action");
    await shot(page, "system-details");
  },

  async "every page renders from empty answers"({ page, origin }) {
    // Proto3 leaves out nothing, but a page must not break on an answer with fields missing.
    await page.route("**/twirp/**", (route) => route.fulfill({ status: 200, contentType: "application/json", body: "{}" }));
    await page.addInitScript(([user]) => {
      localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
      localStorage.setItem("ai.brisel.corvik.auth.token", "token-e");
    }, [{ ...loginUser(), role: 1000, registrationSource: "ldap" }]);
    const id = "5e1f0c7a-4b2d-4c3e-9f10-a1b2c3d4e5f6";
    const addresses = [
      "/", "/systems", "/system/zul/cloud-select", "/system/new/aws/zul", `/systems/${id}`, `/systems/${id}/edit-config-toml`,
      `/systems/${id}/scale`, `/systems/${id}/edit-idle-timeout`, "/api-keys", "/admin/systems", "/admin/experiments",
      "/admin/users", `/admin/user/${id}`, `/admin/user/${id}/edit-az-limits`, "/admin/aws/system-types",
      `/admin/azure/system-types/${id}/edit`, "/admin/azure/images", "/admin/azure/tags", "/admin/azure/tag/new",
      `/admin/azure/tag/${id}/edit`, "/admin/edit-config-toml", "/admin/check-updates", `/admin/plans/${id}`,
      "/admin/logs", "/admin/about",
    ];
    const errors = [];
    page.on("pageerror", (e) => errors.push(`${page.url()}: ${e.message}`));
    for (const address of addresses) {
      await page.goto(`${origin}${address}`);
      await page.locator("main section h1").first().waitFor({ state: "attached" }).catch((e) => { throw new Error(`${address}: ${e.message}`); });
      assert.equal(await page.getByText("Page not found").count(), 0, `${address} has a view`);
    }
    assert.deepEqual(errors, []);
  },
};
