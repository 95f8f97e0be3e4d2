// Builds the browser client into the embedded file set under its fixed names. Deterministic: the
// same sources and lockfile give byte-identical files, which the --check mode relies on.
import { copyFileSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync } from "node:zlib";
import { build } from "vite";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = process.argv[2] ?? join(root, "..", "assets", "webclient_assets");
const BUNDLE = "app.bundle.738b99086e1101c6b0bf.js";
const LIMIT_GZIP = 250 * 1024;

await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "warn" });

rmSync(join(out, "dist"), { recursive: true, force: true });
rmSync(join(out, "assets"), { recursive: true, force: true });
mkdirSync(join(out, "dist", "images"), { recursive: true });
mkdirSync(join(out, "assets"), { recursive: true });

const bundle = readFileSync(join(root, "build-out", BUNDLE));
writeFileSync(join(out, "dist", BUNDLE), bundle);
copyFileSync(join(root, "page", "index.html"), join(out, "dist", "index.html"));
for (const name of ["dots.png", "favico.png", "corvik_logo.png"]) {
  copyFileSync(join(root, "images", name), join(out, "dist", "images", name));
  copyFileSync(join(root, "images", name), join(out, "assets", name));
}
// The name the style sheet refers to; kept for addresses that already point at it.
copyFileSync(join(root, "images", "dots.png"), join(out, "dist", "31ec9b38c838c581e7dead6c52a6e208.png"));
rmSync(join(root, "build-out"), { recursive: true, force: true });

const gz = gzipSync(bundle, { level: 9 }).length;
console.log(`bundle ${bundle.length} bytes, ${gz} bytes gzipped (limit ${LIMIT_GZIP})`);
if (gz > LIMIT_GZIP) {
  console.error("the bundle is larger than its limit");
  process.exit(1);
}
