// Browser tests: the real `server` delivers the page, Debian's headless chromium runs it.
// Usage: node e2e/run.mjs <faked|services> <server binary> <artefact directory>
//   faked:    every RPC answer is given in chromium's network layer (faked.mjs)
//   services: the real services, slapd and the identity provider stand-ins (services.mjs)
// Screenshots and the first-render figures are written to the artefact directory; E2E_ONLY picks
// the scenarios whose names contain it.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { shotIn } from "./common.mjs";

const [set, binary, artefacts = "e2e-artefacts"] = process.argv.slice(2);
if (!["faked", "services"].includes(set) || !binary) throw new Error("usage: run.mjs <faked|services> <server binary> <artefact directory>");
const { setup, scenarios } = await import(`./${set}.mjs`);
const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
mkdirSync(artefacts, { recursive: true });
const shot = shotIn(artefacts);

const started = Date.now();
const env = await setup(binary, sourceDir);
const figures = [];
let failures = 0;
let browser;
try {
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
      "--disable-sync", "--no-first-run", ...(env.launchArgs ?? [])],
  });
  for (const [name, run] of Object.entries(scenarios).filter(([n]) => n.includes(process.env.E2E_ONLY ?? ""))) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...(env.contextOptions ?? {}) });
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(e.message));
    const t0 = Date.now();
    try {
      const figure = await run({ page, origin: env.server.origin, shot, env });
      assert.deepEqual(pageErrors, [], "no script errors");
      if (figure) figures.push(figure);
      console.log(`ok   ${name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
    } catch (e) {
      failures++;
      console.log(`FAIL ${name}\n${e.stack ?? e}`);
      if (pageErrors.length) console.log("page errors:", pageErrors);
      await shot(page, `failed-${name.replace(/[^a-z0-9]+/gi, "-")}`).catch(() => undefined);
    } finally {
      // A stand-in route can still be fetching when a scenario ends; its late failure is no
      // scenario's fault and must not end the run.
      await page.unrouteAll({ behavior: "ignoreErrors" }).catch(() => undefined);
      await context.close();
    }
  }
} finally {
  await browser?.close();
  if (failures) {
    writeFileSync(join(artefacts, "server.log"), env.server.log());
    // The statements' debug lines drown everything else.
    const lines = env.server.log().split("\n").filter((l) => !l.includes("query="));
    console.log(`--- server output (tail, without SQL; all of it in ${join(artefacts, "server.log")}) ---\n` + lines.slice(-40).join("\n"));
  }
  await (env.stop ?? env.server.stop)();
}
writeFileSync(join(artefacts, "timing.txt"), figures.join("\n") + "\n");
figures.forEach((f) => console.log(f));
console.log(`${set}: ${((Date.now() - started) / 1000).toFixed(1)} s; screenshots in ${resolve(artefacts)}`);
process.exit(failures ? 1 : 0);
