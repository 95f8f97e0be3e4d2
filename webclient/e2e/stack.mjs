// The stand-in stack of tests/fakes/standin_stack.py (fake EC2, the products' APIs, the Terraform,
// Packer and ssh stand-ins) on a loopback address of its own, for a `server` this test starts.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { freeStackAddress } from "./server.mjs";

// The stack's exit status when a port on its address is in use: the addresses are reserved among the
// tests, so by a program other than a test; another address may do.
const TAKEN = 3;

function runStack(sourceDir, address, envFile) {
  return new Promise((resolve, reject) => {
    const child = spawn("/usr/bin/python3", [join(sourceDir, "tests/fakes/standin_stack.py"), "--address", address, "--env-out", envFile],
      { stdio: ["ignore", "pipe", "pipe"] });
    let errors = "";
    let out = "";
    child.stderr.on("data", (d) => { errors += d; });
    child.stdout.on("data", (d) => {
      out += d;
      if (out.split("\n").includes("ready")) resolve({ child, errors: () => errors });
    });
    child.once("exit", (code) => resolve({ code, errors: () => errors }));
    child.once("error", reject);
  });
}

export async function startStack(sourceDir) {
  const dir = mkdtempSync(join(tmpdir(), "corvik-e2e-stack-"));
  const envFile = join(dir, "env.json");
  for (let attempt = 0; attempt < 8; attempt++) {
    const address = await freeStackAddress();
    const run = await runStack(sourceDir, address, envFile);
    if (run.code === TAKEN) continue;
    if (!run.child) {
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`the stand-in stack did not start (${run.code}):\n${run.errors()}`);
    }
    const env = JSON.parse(readFileSync(envFile, "utf8"));
    const stop = async () => {
      if (run.child.exitCode === null && run.child.signalCode === null) {
        const gone = new Promise((r) => run.child.once("exit", r));
        run.child.kill("SIGTERM");
        await gone;
      }
      rmSync(dir, { recursive: true, force: true });
    };
    return { address, env, stop };
  }
  rmSync(dir, { recursive: true, force: true });
  throw new Error("no free loopback address for the stand-in stack");
}
