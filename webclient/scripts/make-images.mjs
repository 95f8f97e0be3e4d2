// Draws the client's pictures (run by hand; the results are committed under images/).
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const dir = join(dirname(fileURLToPath(import.meta.url)), "..", "images");

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}
// RGBA picture from a function of (x, y) giving [r, g, b, a].
function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 4 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b, a] = pixel(x, y);
      const o = y * (w * 4 + 1) + 1 + x * 4;
      raw[o] = r; raw[o + 1] = g; raw[o + 2] = b; raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0)),
  ]);
}

const blue = [21, 101, 192];
// The mark: a ring with a wedge cut out, the bird's eye as a dot.
function mark(x, y, cx, cy, r) {
  const dx = x - cx, dy = y - cy, d = Math.hypot(dx, dy);
  const angle = Math.atan2(dy, dx);
  if (d < r && d > r * 0.62 && !(angle > -0.5 && angle < 0.5)) return true;
  return Math.hypot(x - (cx + r * 0.15), y - (cy - r * 0.1)) < r * 0.14;
}

writeFileSync(join(dir, "favico.png"), png(16, 16, (x, y) => (mark(x + 0.5, y + 0.5, 8, 8, 7.5) ? [...blue, 255] : [0, 0, 0, 0])));
writeFileSync(join(dir, "corvik_logo.png"), png(372, 308, (x, y) => (mark(x, y, 186, 154, 140) ? [...blue, 255] : [0, 0, 0, 0])));
writeFileSync(join(dir, "dots.png"), png(960, 213, (x, y) => {
  const gx = x % 16, gy = y % 16;
  const fade = Math.round(90 * (y / 213));
  return Math.hypot(gx - 8, gy - 8) < 2 ? [...blue, fade] : [0, 0, 0, 0];
}));
