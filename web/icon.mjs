// The app icon: a prompt (a chevron and a cursor bar) on the pages' dark
// ground. One description of the shapes gives both the SVG and the PNG sizes
// that the manifest and home screens ask for, so the two never drift apart.
import { deflateSync } from 'node:zlib';

const ground = [0x0b, 0x0d, 0x12];
const ink = [0x7d, 0xd3, 0xfc];
// In a 100-unit square: stroked polylines with round caps and joins.
const strokes = [
  { points: [[28, 33], [47, 50], [28, 67]], width: 10 },
  { points: [[55, 67], [74, 67]], width: 10 },
];
const corner = 22;

// Maskable icons are cropped to a circle by some launchers: their content
// keeps to the middle 80% and the ground fills the whole square.
function geometry(maskable) {
  if (!maskable) return { strokes, corner };
  const k = 0.8;
  const at = (v) => 50 + (v - 50) * k;
  return {
    strokes: strokes.map((s) => ({ points: s.points.map(([x, y]) => [at(x), at(y)]), width: s.width * k })),
    corner: 0,
  };
}

const hex = (c) => '#' + c.map((v) => v.toString(16).padStart(2, '0')).join('');

export function iconSVG({ maskable = false } = {}) {
  const g = geometry(maskable);
  const lines = g.strokes
    .map((s) => `<polyline points="${s.points.map((p) => p.join(',')).join(' ')}" stroke-width="${s.width}"/>`)
    .join('');
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100">` +
    `<rect width="100" height="100" rx="${g.corner}" fill="${hex(ground)}"/>` +
    `<g fill="none" stroke="${hex(ink)}" stroke-linecap="round" stroke-linejoin="round">${lines}</g></svg>\n`
  );
}

function segmentDistance(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

function insideRoundedSquare(x, y, r) {
  if (x < 0 || y < 0 || x > 100 || y > 100) return false;
  const cx = Math.min(Math.max(x, r), 100 - r);
  const cy = Math.min(Math.max(y, r), 100 - r);
  return Math.hypot(x - cx, y - cy) <= r;
}

function onStroke(x, y, g) {
  for (const s of g.strokes)
    for (let i = 1; i < s.points.length; i++)
      if (segmentDistance(x, y, s.points[i - 1], s.points[i]) <= s.width / 2) return true;
  return false;
}

const crcTable = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// An RGBA PNG of size x size pixels, each pixel the mean of 4x4 samples.
export function iconPNG(size, { maskable = false } = {}) {
  const g = geometry(maskable);
  const n = 4;
  const raw = Buffer.alloc(size * (size * 4 + 1));
  for (let py = 0; py < size; py++) {
    const row = py * (size * 4 + 1);
    raw[row] = 0; // no filter
    for (let px = 0; px < size; px++) {
      let covered = 0, inked = 0;
      for (let sy = 0; sy < n; sy++)
        for (let sx = 0; sx < n; sx++) {
          const x = ((px + (sx + 0.5) / n) / size) * 100;
          const y = ((py + (sy + 0.5) / n) / size) * 100;
          if (!insideRoundedSquare(x, y, g.corner)) continue;
          covered++;
          if (onStroke(x, y, g)) inked++;
        }
      const o = row + 1 + px * 4;
      if (covered === 0) continue;
      const f = inked / covered;
      for (let c = 0; c < 3; c++) raw[o + c] = Math.round(ground[c] + (ink[c] - ground[c]) * f);
      raw[o + 3] = Math.round((covered / (n * n)) * 255);
    }
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
