// Draws the brand icon (a rounded square with a violet-to-indigo gradient and a white ring with
// an orbiting dot) at every size the page and the host need, and writes the PNG files and the
// multi-size favicon.ico into public/. Pure Node: no image tools needed, and the output is
// byte-for-byte reproducible.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";
import { fileURLToPath } from "node:url";
import { dirname, join } from "node:path";

const out = join(dirname(fileURLToPath(import.meta.url)), "..", "public");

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
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
function png(size, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 4 + 1)] = 0; // no filter
    rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(rows, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// Shape coverage in unit coordinates (0..1), as signed distances (negative inside).
function roundedSquare(x, y, inset, radius) {
  const qx = Math.abs(x - 0.5) - (0.5 - inset - radius);
  const qy = Math.abs(y - 0.5) - (0.5 - inset - radius);
  const ox = Math.max(qx, 0), oy = Math.max(qy, 0);
  return Math.hypot(ox, oy) + Math.min(Math.max(qx, qy), 0) - radius;
}
const ring = (x, y) => Math.abs(Math.hypot(x - 0.47, y - 0.47) - 0.2) - 0.062;
const dot = (x, y) => Math.hypot(x - 0.7, y - 0.7) - 0.085;

function draw(size, { full }) {
  const rgba = Buffer.alloc(size * size * 4);
  const ss = 4; // supersampling per axis
  const inset = full ? 0 : 0.03;
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < ss; sy++) {
        for (let sx = 0; sx < ss; sx++) {
          const x = (px + (sx + 0.5) / ss) / size;
          const y = (py + (sy + 0.5) / ss) / size;
          if (roundedSquare(x, y, inset, full ? 0 : 0.2) > 0) continue;
          const t = (x + y) / 2; // diagonal gradient
          let cr = 124 + (79 - 124) * t, cg = 58 + (70 - 58) * t, cb = 237 + (229 - 237) * t;
          if (ring(x, y) <= 0 || dot(x, y) <= 0) (cr = 250), (cg = 250), (cb = 252);
          r += cr; g += cg; b += cb; a += 255;
        }
      }
      const n = ss * ss, i = (py * size + px) * 4, cover = a / n;
      rgba[i] = cover ? Math.round(r / (a / 255)) : 0;
      rgba[i + 1] = cover ? Math.round(g / (a / 255)) : 0;
      rgba[i + 2] = cover ? Math.round(b / (a / 255)) : 0;
      rgba[i + 3] = Math.round(cover);
    }
  }
  return png(size, rgba);
}

function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, data }, k) => {
    const e = 6 + 16 * k;
    head[e] = size % 256;
    head[e + 1] = size % 256;
    head.writeUInt16LE(1, e + 4);
    head.writeUInt16LE(32, e + 6);
    head.writeUInt32LE(data.length, e + 8);
    head.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([head, ...images.map((i) => i.data)]);
}

const files = {
  "favicon-16x16.png": [16, false],
  "favicon-32x32.png": [32, false],
  "apple-touch-icon.png": [180, true],
  "android-chrome-192x192.png": [192, false],
  "android-chrome-512x512.png": [512, false],
};
for (const [name, [size, full]] of Object.entries(files)) {
  writeFileSync(join(out, name), draw(size, { full }));
}
writeFileSync(
  join(out, "favicon.ico"),
  ico([16, 32, 48].map((size) => ({ size, data: draw(size, { full: false }) }))),
);
console.log("icons written to", out);
