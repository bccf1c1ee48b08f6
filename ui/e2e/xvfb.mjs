// An Xvfb display for the desktop test, and pictures of its screen. Xvfb
// keeps its screen in an XWD file (-fbdir); pictures are taken from there and
// written as PNG, so no capture tool is needed.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { deflateSync } from "node:zlib";

export function haveXvfb() {
  return spawnSync("sh", ["-c", "command -v Xvfb"]).status === 0;
}

// Starts Xvfb on a free display number; resolves to { display, stop, picture }.
export async function startXvfb(width = 1280, height = 800) {
  const fbdir = mkdtempSync(path.join(tmpdir(), "qx-xvfb-"));
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${width}x${height}x24`, "-fbdir", fbdir, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const display = await new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb printed no display: ${stderr}`)), 30_000);
    child.stdio[3].on("data", (d) => {
      out += d;
      if (out.includes("\n")) {
        clearTimeout(timer);
        resolve(`:${out.trim()}`);
      }
    });
    child.on("exit", (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  });
  return {
    display,
    // The screen now, as { width, height, rgb } with three bytes a pixel.
    picture: () => readXwd(readFileSync(path.join(fbdir, "Xvfb_screen0"))),
    async stop() {
      if (child.exitCode === null) {
        child.kill("SIGTERM");
        await new Promise((r) => child.once("exit", r));
      }
      rmSync(fbdir, { recursive: true, force: true });
    },
  };
}

// Reads a 24- or 32-bit TrueColor XWD image (what Xvfb keeps).
export function readXwd(buf) {
  const field = (i) => buf.readUInt32BE(i * 4);
  const headerSize = field(0);
  const [width, height, byteOrder, bitsPerPixel, bytesPerLine] = [field(4), field(5), field(7), field(11), field(12)];
  const [redMask, greenMask, blueMask, colours] = [field(14), field(15), field(16), field(19)];
  if (field(1) !== 7 || field(2) !== 2 || (bitsPerPixel !== 32 && bitsPerPixel !== 24)) {
    throw new Error(`unexpected XWD image: version ${field(1)}, format ${field(2)}, ${bitsPerPixel} bits a pixel`);
  }
  const data = headerSize + colours * 12;
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const [rs, gs, bs] = [shift(redMask), shift(greenMask), shift(blueMask)];
  const bytes = bitsPerPixel / 8;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = data + y * bytesPerLine + x * bytes;
      let v = 0;
      for (let k = 0; k < bytes; k++) v |= buf[at + (byteOrder === 0 ? k : bytes - 1 - k)] << (8 * k);
      const o = (y * width + x) * 3;
      rgb[o] = ((v & redMask) >>> rs) & 0xff;
      rgb[o + 1] = ((v & greenMask) >>> gs) & 0xff;
      rgb[o + 2] = ((v & blueMask) >>> bs) & 0xff;
    }
  }
  return { width, height, rgb };
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, "ascii");
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, tail]);
}

export function writePng(file, { width, height, rgb }) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);  // 8-bit RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(rows, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  writeFileSync(file, Buffer.concat([signature, chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0))]));
}

// The number of distinct colours in a rectangle: a blank or unpainted
// window has one or two.
export function colourCount({ width, rgb }, x0, y0, w, h) {
  const seen = new Set();
  for (let y = y0; y < y0 + h; y++) {
    for (let x = x0; x < x0 + w; x++) {
      const o = (y * width + x) * 3;
      seen.add((rgb[o] << 16) | (rgb[o + 1] << 8) | rgb[o + 2]);
    }
  }
  return seen.size;
}
