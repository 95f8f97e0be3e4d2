// The scenarios that only answers faked in chromium's network layer can show: an action's progress
// state held open and its refusal text, and every page coping with answers that lack fields. The
// page itself comes from the real `server`.
import assert from "node:assert/strict";
import { until } from "./common.mjs";
import { baseStandIns, INTERNAL, loginUser, PUBLIC, routeRpc } from "./fakes.mjs";
import { startServer } from "./server.mjs";

export async function setup(binary, sourceDir) {
  return { server: await startServer(binary, sourceDir) };
}

// A stored session of the fake user, with only AWS enabled.
async function signedIn(page, overrides) {
  await page.addInitScript(([user]) => {
    localStorage.setItem("ai.brisel.corvik.user", JSON.stringify(user));
    localStorage.setItem("ai.brisel.corvik.auth.token", "token-f");
    localStorage.setItem("ai.brisel.corvik.config", JSON.stringify({ awsEnabled: true, azureEnabled: false, pythonClientUrl: "/clients/python/dist/corvik_client-1.3.0-py3-none-any.whl" }));
  }, [{ ...loginUser(overrides), registrationSource: "ldap" }]);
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

  async "images show their status and their lock apart, and offer only what the service accepts; a cloud that is off has no tab"({ page, origin, shot }) {
    const image = (id, status, locked) => ({ id, status, locked, cloud_id: status === 299 ? `ami-${id}` : "", version: "1.9.0", text: `Zulcraft 1.9.0 ${id}`, product: "zul" });
    const images = [image("new", 100, false), image("building", 200, false), image("ready", 299, false), image("kept", 299, true),
      image("broken", -1000, true), image("going", -100, true)];
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${INTERNAL}.ImageService/ListAll`]: () => ({ images }),
      [`${INTERNAL}.ImageService/Build`]: ({ id }) => {
        images.find((i) => i.id === id).status = 200;
        return {};
      },
    });
    await signedIn(page, { role: 1000 });
    await page.goto(`${origin}/admin/aws/images`);
    const row = (id) => page.getByRole("row").filter({ hasText: `Zulcraft 1.9.0 ${id}` });
    await row("new").waitFor();
    const seen = {};
    for (const im of images) {
      const r = row(im.id);
      seen[im.id] = [await r.getByTestId("image-status").innerText(), await r.getByTestId("image-lock").innerText(),
        (await r.getByRole("button").allInnerTexts()).join(" ")];
    }
    assert.deepEqual(seen, {
      new: ["not yet built", "unlocked", "Build Lock"],
      building: ["building", "unlocked", "Lock"],
      ready: ["available", "unlocked", "Lock"],
      kept: ["available", "locked", "Unlock Delete"],
      broken: ["failed", "locked", "Build Unlock Delete"],
      going: ["deleting", "locked", "Unlock"],
    });
    await shot(page, "admin-images");
    await row("new").getByRole("button", { name: "Build" }).click();
    await row("new").getByTestId("image-status").filter({ hasText: "building" }).waitFor();
    assert.deepEqual(log.filter((c) => c.method.endsWith("ImageService/Build")).map((c) => c.body), [{ id: "new" }]);

    // Only AWS is on: the Azure address says so and offers no Azure tab.
    assert.deepEqual(await page.getByRole("navigation", { name: "Cloud" }).getByRole("link").allInnerTexts(), ["Amazon AWS"]);
    await page.goto(`${origin}/admin/azure/images`);
    await page.getByText("Microsoft Azure is not enabled on this service.").waitFor();
    assert.deepEqual(await page.getByRole("navigation", { name: "Cloud" }).getByRole("link").allInnerTexts(), ["Amazon AWS"]);
  },

  async "an applied plan offers neither Apply nor Cancel, also when the service is first to tell"({ page, origin }) {
    const entries = {
      images: [{ version: "1.9.0", product: "zul", text: "Zulcraft 1.9.0", status: 100, cloud: "aws" },
        { version: "1.8.0", product: "zul", text: "Zulcraft 1.8.0", status: -100, cloud: "aws" }],
      instance_types: [],
    };
    const plans = {
      applied: { id: "applied", created: "1760000000", updated: "1760000090", ...entries },
      // Applied within the second it was stored: only the service's refusal tells.
      quick: { id: "quick", created: "1760000000", updated: "1760000000", ...entries },
    };
    await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${INTERNAL}.UpdateService/Get`]: ({ id }) => plans[id],
      [`${INTERNAL}.UpdateService/Apply`]: () => ({ status: 500, body: { code: "internal", msg: "Plan is not ready. Plan status is 200" } }),
    });
    await signedIn(page, { role: 1000 });
    await page.goto(`${origin}/admin/plans/applied`);
    await page.getByText("The plan was applied.").waitFor();
    assert.equal(await page.getByRole("button", { name: /Apply|Cancel/ }).count(), 0);
    assert.deepEqual(await page.getByRole("row").filter({ hasText: "Zulcraft 1." }).locator("td:last-child").allInnerTexts(), ["new", "skip"]);

    await page.goto(`${origin}/admin/plans/quick`);
    await page.getByRole("button", { name: "Apply" }).click();
    await page.getByText("The plan was applied. It cannot be applied or cancelled again.").waitFor();
    assert.equal(await page.getByRole("button", { name: /Apply|Cancel/ }).count(), 0);
    assert.equal(await page.getByRole("alert").count(), 0, "no error for a plan that is simply done");
  },

  async "a failed system tells why on its page and in the list, offers no scaling, and says why again when Destroy fails"({ page, origin, shot }) {
    const owner = loginUser().id;
    const base = { product: "zul", version: "Zulcraft 1.9.0", cloud: "aws", instance_type: "General 4 vCPU", owner, ssh_auth_method: "custom-ssh-keys", idle_timeout_interval: 60 };
    const failed = { ...base, id: "5e1f0c7a-0000-4c3e-9f10-a1b2c3d4e5f6", name: "exp-failed", status: -1000, can_fail: false };
    const stopped = { ...base, id: "5e1f0c7a-1111-4c3e-9f10-a1b2c3d4e5f6", name: "exp-stopped", status: 399 };
    const alerts = [{ id: "a1", severity: 200, message: "System failure. Error: the machine did not come up", system_id: failed.id, system_name: failed.name, dismissable: true, created: "1760000000" }];
    const log = await routeRpc(page, {
      ...baseStandIns({ ldap_enabled: true }),
      [`${INTERNAL}.AlertService/List`]: () => ({ alerts }),
      [`${PUBLIC}.SystemService/List`]: () => ({ systems: [failed, stopped], can_launch: true, zul_available: true }),
      [`${PUBLIC}.SystemService/Get`]: ({ id }) => ({ system: [failed, stopped].find((s) => s.id === id), models: [], tags: [] }),
      [`${PUBLIC}.SystemService/Destroy`]: () => {
        // The destroy job fails at once: the system is failed again, with a new alert.
        alerts.unshift({ ...alerts[0], id: "a2", message: "System failure. Error: terraform destroy failed", created: "1760000100" });
        return { error: { type: "", message: "" } };
      },
      [`${INTERNAL}.SystemService/GetScaleFormData`]: () => ({ system_types: [] }),
      [`${INTERNAL}.SystemService/GetCreateFormData`]: () => ({
        product_versions: [{ version: "Zulcraft 1.9.0", value: "img-1", product: "zul" }],
        system_types: [{ id: "t1", text: "General 4 vCPU", gpu: false, price: 0.192 }],
        tags: [{ id: "tag-1", label: "Billable", input_type: "checkbox", default_value: "true", required: false }],
        storage_systems: [],
      }),
      [`${PUBLIC}.SystemService/Create`]: () => ({ id: "", validation_errors: [{ field: "name", message: "stop here" }] }),
    });
    page.on("dialog", (d) => void d.accept());
    await signedIn(page, {});

    await page.goto(`${origin}/systems`);
    const failedRow = page.getByRole("row").filter({ hasText: "exp-failed" });
    await failedRow.getByText("the machine did not come up").waitFor();
    assert.deepEqual((await failedRow.getByRole("cell").allInnerTexts()).slice(1, 3), ["Zulcraft", "Zulcraft 1.9.0"], "the product once, then the image");

    await page.goto(`${origin}/systems/${failed.id}`);
    await page.getByTestId("system-alerts").getByText("System failure. Error: the machine did not come up").waitFor();
    assert.equal(await page.getByRole("link", { name: /Scale|Edit/ }).count(), 0, "a failed system can be neither scaled nor edited");
    await page.locator("header").getByRole("button", { name: "Destroy" }).click();
    await page.getByTestId("system-alerts").getByText("terraform destroy failed").waitFor();
    assert.equal(log.filter((c) => c.method.endsWith("SystemService/Destroy")).length, 1);
    await shot(page, "system-failed");

    await page.goto(`${origin}/systems/${stopped.id}`);
    await page.getByRole("link", { name: "Scale" }).click();
    await page.getByText("There is no other system type this system can be scaled to.").waitFor();
    assert.equal(await page.getByRole("button", { name: "Save" }).count(), 0);

    await page.goto(`${origin}/system/new/aws/zul`);
    const disk = page.getByLabel(/Disk size/);
    assert.deepEqual([await disk.inputValue(), await disk.getAttribute("min"), await disk.getAttribute("max")], ["256", "256", "1024"]);
    const billable = page.getByLabel("Billable");
    assert.equal(await billable.isChecked(), true);
    await billable.uncheck();
    await page.getByLabel("Name").fill("exp-3");
    await page.getByRole("button", { name: "Create" }).click();
    await page.getByText("stop here").waitFor();
    const create = log.find((c) => c.method.endsWith("SystemService/Create")).body;
    assert.deepEqual([create.diskSizeGb, create.tags], [256, [{ tagId: "tag-1", value: "false" }]]);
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
