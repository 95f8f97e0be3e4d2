// Starts the real `server` in a scratch directory on a fresh database of the test PostgreSQL and a
// redis-server of its own, the way the process tests lay it out ("work" as working directory, "../VERSION.in" beside it).
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const pg = {
  host: process.env.CORVIK_TEST_PG_HOST ?? "127.0.0.1",
  port: process.env.CORVIK_TEST_PG_PORT ?? "5432",
  user: process.env.CORVIK_TEST_PG_USER ?? "postgres",
  password: process.env.CORVIK_TEST_PG_PASSWORD ?? "",
};

function psql(sql) {
  execFileSync("psql", ["-h", pg.host, "-p", pg.port, "-U", pg.user, "-d", "postgres", "-v", "ON_ERROR_STOP=1", "-qc", sql], {
    env: { ...process.env, PGPASSWORD: pg.password },
    stdio: ["ignore", "ignore", "inherit"],
  });
}

// What tests/support/ports.py reserves (a port, or a loopback address: `what` are its program's
// arguments), held for the rest of this run as the other tests' helpers hold theirs, so that two
// tests side by side never pick the same one. Node.js has no file locks: a child of the Python
// helper holds the reservation while this process keeps its standard input open, and lets it go
// when this process ends.
const portsHelper = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "tests", "support", "ports.py");
function reserved(what) {
  return new Promise((resolve, reject) => {
    const holder = spawn("/usr/bin/python3", [portsHelper, ...what], { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    holder.once("error", reject);
    holder.once("exit", (code) => reject(new Error(`ports.py ${what.join(" ")} ended (${code}) before naming one`)));
    holder.stdout.on("data", (d) => {
      out += d;
      if (!out.includes("\n")) return;
      holder.removeAllListeners("exit");
      holder.stdout.destroy();
      holder.stdin.unref();
      holder.unref();
      resolve(out.trim());
    });
  });
}

export const freePort = async () => Number(await reserved([]));
// An address 127.0.0.100 to 254, for a stand-in stack (stack.mjs).
export const freeStackAddress = () => reserved(["stack-address"]);
// An address 127.0.128-191.x, for a stand-in on a fixed port, as the C++ tests' stand-ins take it.
export const freeLoopbackAddress = () => reserved(["loopback-address"]);

// `port` of 127.0.0.1 accepts connections.
export function listening(port) {
  return new Promise((resolve) => {
    const c = connect(port, "127.0.0.1");
    c.once("connect", () => { c.destroy(); resolve(true); });
    c.once("error", () => resolve(false));
  });
}

// Runs `binary` in `cwd` with exactly `env` (on `port`) and waits until it listens. restart()
// stops the process and starts it again: a new backend session id for the same pages.
async function runServer(binary, { cwd, env, port, logFile, cleanup }) {
  let child;
  let exited = true;
  const launch = async () => {
    const out = openSync(logFile, "a");
    child = spawn(resolve(binary), [], { cwd, env, stdio: ["ignore", out, out] });
    exited = false;
    child.once("exit", () => { exited = true; });
    child.once("error", (e) => { exited = true; writeFileSync(logFile, String(e), { flag: "a" }); });
    for (let i = 0; i < 300 && !exited; i++) {
      if (await listening(port)) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  };
  const halt = async () => {
    if (exited) return;
    const gone = new Promise((r) => child.once("exit", r));
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
    await gone;
    clearTimeout(timer);
  };
  const stop = async () => {
    await halt();
    await cleanup();
  };
  const log = () => readFileSync(logFile, "utf8");
  const restart = async () => {
    await halt();
    if (!(await launch())) throw new Error(`server did not start again:\n${log().slice(-3000)}`);
  };
  if (await launch()) return { origin: `http://127.0.0.1:${port}`, port, stop, restart, log };
  const text = log();
  await stop();
  throw new Error(`server did not start listening:\n${text}`);
}

// The caller's environment without its CORVIK_ settings, which would change the server.
const baseEnv = () => Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith("CORVIK_")));

// A redis-server of the run's own: the server's job queue namespace is fixed, so servers sharing a
// Redis would take each other's jobs. Resolves to { address, stop }.
async function startRedis(dir) {
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const child = spawn("redis-server", ["--bind", "127.0.0.1", "--port", String(port), "--save", "",
      "--appendonly", "no", "--dir", dir, "--logfile", join(dir, "redis.log")], { stdio: "ignore" });
    let exited = false;
    child.once("exit", () => { exited = true; });
    child.once("error", () => { exited = true; });
    for (let i = 0; i < 200 && !exited; i++) {
      if (await listening(port)) {
        const stop = async () => {
          if (exited) return;
          const gone = new Promise((r) => child.once("exit", r));
          child.kill("SIGTERM");
          await gone;
        };
        return { address: `127.0.0.1:${port}`, stop };
      }
      await new Promise((r) => setTimeout(r, 25));
    }
    if (!exited) child.kill("SIGKILL");  // the port was most likely taken: another one
  }
  throw new Error("redis-server did not start");
}

// `auth` replaces the sign-in settings (by default an LDAP block that is never asked).
export async function startServer(binary, sourceDir, { auth } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "corvik-webclient-e2e-"));
  const work = join(dir, "work");
  mkdirSync(work);
  writeFileSync(join(dir, "VERSION.in"), "7.1.0\n");
  writeFileSync(join(work, "id_rsa"), "private\n");
  writeFileSync(join(work, "id_rsa.pub"), "public\n");
  const redis = await startRedis(dir);
  const db = `corvik_webclient_${randomBytes(4).toString("hex")}`;
  try {
    psql(`CREATE DATABASE ${db}`);
  } catch (e) {
    await redis.stop();
    throw e;
  }
  writeFileSync(join(work, "config.yaml"), `logs: {dir: "${join(dir, "logs")}"}
redis: {connection: {protocol: tcp, address: "${redis.address}"}}
db: {connection: {drivername: postgres, host: "${pg.host}", port: ${pg.port}, user: "${pg.user}", password: "${pg.password}", dbname: "${db}", sslmode: disable}}
terraform: {path: "${sourceDir}/tests/fakes/terraform"}
ssh: {publicKey: id_rsa.pub, privateKey: id_rsa}
${auth ?? `auth:
  token: {secret: webclient-e2e-token-secret}
  ldap: {enabled: true, host: 127.0.0.1, port: 389, baseDN: "dc=x", baseDNGroup: "dc=x",
         bindDN: "cn=a,dc=x", bindPassword: pw, implicitGrant: false, adminsGroup: admins,
         usersGroup: users}`}
providers:
  aws: {enabled: true, owner: o, vpcId: v, sgId: s, subnetId: n, publicIpEnabled: false,
        packerInstanceType: t3.micro}
mailing: {enabled: false}
`);
  const port = await freePort();
  const env = {
    ...baseEnv(),
    CORVIK_CONNECTION_PORT: String(port),
    AWS_ACCESS_KEY_ID: "AKIAFAKEKEYFORTESTS0",
    AWS_SECRET_ACCESS_KEY: "fake-secret-key-for-e2e-tests",
    AWS_REGION: "eu-west-1",
  };
  return runServer(binary, {
    cwd: work, env, port, logFile: join(dir, "server.log"),
    cleanup: async () => {
      try {
        psql(`DROP DATABASE IF EXISTS ${db} WITH (FORCE)`);
      } catch { /* a leftover database is harmless */ }
      await redis.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  });
}

// `server` in the stand-in stack's environment (its database, key pair, stand-in programs and
// cloud endpoints) with `settings` added; the stack removes what it made.
export async function startServerOnStack(binary, stackEnv, settings) {
  const work = stackEnv.CORVIK_STACK_WORKDIR;
  writeFileSync(join(dirname(work), "VERSION.in"), "7.1.0\n");
  const port = Number(stackEnv.CORVIK_CONNECTION_PORT);
  return runServer(binary, {
    cwd: work, env: { ...baseEnv(), ...stackEnv, ...settings }, port,
    logFile: join(stackEnv.CORVIK_STACK_DIR, "server.log"), cleanup: async () => undefined,
  });
}
