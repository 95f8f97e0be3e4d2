// Builds the browser client into the embedded file set under its fixed names. Deterministic: the
// same sources and lockfile give byte-identical files, which --check relies on.
//   node scripts/build.mjs [out-dir]   writes the set (default: ../assets/webclient_assets)
//   node scripts/build.mjs --check     builds into a scratch directory, fails when the set differs
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, relative } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { build } from "vite";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const committed = join(root, "..", "assets", "webclient_assets");
const BUNDLE = "app.bundle.738b99086e1101c6b0bf.js";
const LIMIT_GZIP = 250 * 1024;

async function buildInto(out) {
  const scratch = mkdtempSync(join(tmpdir(), "corvik-webclient-"));
  try {
    await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "warn", build: { outDir: scratch } });
    rmSync(join(out, "dist"), { recursive: true, force: true });
    rmSync(join(out, "assets"), { recursive: true, force: true });
    mkdirSync(join(out, "dist", "images"), { recursive: true });
    mkdirSync(join(out, "assets"), { recursive: true });
    copyFileSync(join(scratch, BUNDLE), join(out, "dist", BUNDLE));
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
  copyFileSync(join(root, "page", "index.html"), join(out, "dist", "index.html"));
  for (const name of ["dots.png", "favico.png", "corvik_logo.png"]) {
    copyFileSync(join(root, "images", name), join(out, "dist", "images", name));
    copyFileSync(join(root, "images", name), join(out, "assets", name));
  }
  // The name the sign-in pages' background refers to.
  copyFileSync(join(root, "images", "dots.png"), join(out, "dist", "31ec9b38c838c581e7dead6c52a6e208.png"));

  const bundle = readFileSync(join(out, "dist", BUNDLE));
  const gz = gzipSync(bundle, { level: 9 }).length;
  console.log(`bundle ${bundle.length} bytes, ${gz} bytes gzipped (limit ${LIMIT_GZIP})`);
  if (gz > LIMIT_GZIP) throw new Error("the bundle is larger than its limit");
}

function files(dir) {
  const out = new Map();
  const walk = (d) => {
    for (const e of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out.set(relative(dir, p), readFileSync(p));
    }
  };
  walk(dir);
  return out;
}

if (process.argv[2] === "--check") {
  const fresh = mkdtempSync(join(tmpdir(), "corvik-webclient-check-"));
  try {
    await buildInto(fresh);
    const want = files(fresh);
    const have = files(committed);
    const differing = [...new Set([...want.keys(), ...have.keys()])]
      .filter((name) => !want.has(name) || !have.has(name) || !want.get(name).equals(have.get(name)))
      .sort();
    if (differing.length) {
      console.error(`assets/webclient_assets is not the build of webclient/ (${differing.join(", ")}): run scripts/build-webclient.sh and commit`);
      process.exit(1);
    }
    console.log("assets/webclient_assets matches its sources");
  } finally {
    rmSync(fresh, { recursive: true, force: true });
  }
} else {
  await buildInto(process.argv[2] ?? committed);
}
