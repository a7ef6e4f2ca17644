// Pictures compared with committed references, for the real program (under
// Xvfb) and the Chromium harness alike: PNG read and written with Node's
// zlib, masks over regions whose content follows the clock, and a stated
// tolerance.
//
// KAVRI_REFRESH_REFERENCES=1 (or `make references`) writes the pictures a run
// takes as the new references instead of comparing them.
import { inflateSync, deflateSync } from 'node:zlib';
import { readFileSync, writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pngChunk } from '../../../devserver/lib/png.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

// A pixel differs when one of its channels differs by more than THRESHOLD
// (of 255); a picture matches while at most SHARE of its pixels differ.
export const THRESHOLD = 10;
export const SHARE = 0.001;

// Where failed comparisons leave their actual and difference pictures.
export const FAILED_DIR = join(root, process.env.BUILD || 'build', 'pictures');

const SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// {width, height, data: RGBA bytes} from a PNG of 8-bit grey, RGB or RGBA
// without interlacing (what Chromium, GdkPixbuf and this file write).
export function decodePng(png) {
  if (!png.subarray(0, 8).equals(SIGNATURE)) throw new Error('not a PNG picture');
  let width = 0, height = 0, depth = 0, type = 0, interlace = 0;
  const idat = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    const kind = png.toString('latin1', at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      [depth, type] = [body[8], body[9]];
      interlace = body[12];
    } else if (kind === 'IDAT') idat.push(body);
    else if (kind === 'IEND') break;
    at += 12 + length;
  }
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  if (depth !== 8 || !channels || interlace) throw new Error(`unsupported PNG: depth ${depth}, colour type ${type}, interlace ${interlace}`);
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y ? rows.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? out[x - channels] : 0;
      const b = up[x];
      const c = x >= channels ? up[x - channels] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[x] = v & 0xff;
    }
  }
  const data = Buffer.alloc(width * height * 4);
  for (let i = 0; i < width * height; i++) {
    const s = i * channels;
    const grey = channels <= 2;
    data[i * 4] = rows[s];
    data[i * 4 + 1] = grey ? rows[s] : rows[s + 1];
    data[i * 4 + 2] = grey ? rows[s] : rows[s + 2];
    data[i * 4 + 3] = channels === 4 ? rows[s + 3] : channels === 2 ? rows[s + 1] : 255;
  }
  return { width, height, data };
}

// PNG bytes (RGB) of a picture; each row takes the filter that leaves it the
// smallest, as PNG writers do, so references stay small.
export function encodePng({ width, height, data }) {
  const stride = width * 3;
  const rgb = Buffer.alloc(stride * height);
  for (let i = 0; i < width * height; i++) data.copy(rgb, i * 3, i * 4, i * 4 + 3);
  const raw = Buffer.alloc((stride + 1) * height);
  const candidate = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const line = rgb.subarray(y * stride, (y + 1) * stride);
    const up = y ? rgb.subarray((y - 1) * stride, y * stride) : Buffer.alloc(stride);
    let best = Infinity;
    for (let filter = 0; filter <= 4; filter++) {
      let cost = 0;
      for (let x = 0; x < stride; x++) {
        const a = x >= 3 ? line[x - 3] : 0;
        const b = up[x];
        const c = x >= 3 ? up[x - 3] : 0;
        let predicted = 0;
        if (filter === 1) predicted = a;
        else if (filter === 2) predicted = b;
        else if (filter === 3) predicted = (a + b) >> 1;
        else if (filter === 4) {
          const p = a + b - c;
          const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        }
        const v = (line[x] - predicted) & 0xff;
        candidate[x] = v;
        cost += v < 128 ? v : 256 - v;
      }
      if (cost < best) {
        best = cost;
        raw[y * (stride + 1)] = filter;
        candidate.copy(raw, y * (stride + 1) + 1);
      }
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([SIGNATURE, pngChunk('IHDR', ihdr), pngChunk('IDAT', deflateSync(raw, { level: 9 })), pngChunk('IEND', Buffer.alloc(0))]);
}

// Paints each {x, y, width, height} of `masks` in one flat colour, so labels
// that follow the clock compare equal whatever they read.
export function mask(picture, masks) {
  for (const box of masks) {
    const x0 = Math.max(0, Math.floor(box.x));
    const y0 = Math.max(0, Math.floor(box.y));
    const x1 = Math.min(picture.width, Math.ceil(box.x + box.width));
    const y1 = Math.min(picture.height, Math.ceil(box.y + box.height));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) picture.data.set([255, 0, 255, 255], (y * picture.width + x) * 4);
    }
  }
  return picture;
}

// {differing, share, diff}: how many pixels differ beyond the threshold, as a
// share of all, and a picture of the reference, faded, with them in red.
export function compare(actual, reference, threshold = THRESHOLD) {
  if (actual.width !== reference.width || actual.height !== reference.height) {
    return { differing: Infinity, share: 1, diff: null, reason: `size ${actual.width}×${actual.height}, reference ${reference.width}×${reference.height}` };
  }
  const diff = Buffer.alloc(actual.data.length);
  let differing = 0;
  for (let i = 0; i < actual.data.length; i += 4) {
    let most = 0;
    for (let k = 0; k < 3; k++) most = Math.max(most, Math.abs(actual.data[i + k] - reference.data[i + k]));
    if (most > threshold) {
      differing++;
      diff.set([255, 0, 0, 255], i);
    } else {
      const grey = (reference.data[i] + reference.data[i + 1] + reference.data[i + 2]) / 3;
      diff.fill(Math.round(200 + grey / 5), i, i + 3);
      diff[i + 3] = 255;
    }
  }
  const share = differing / (actual.width * actual.height);
  return { differing, share, diff: { width: actual.width, height: actual.height, data: diff } };
}

// Compares `picture` with the reference `name` in `dir`; throws, leaving
// NAME-actual.png and NAME-diff.png in FAILED_DIR, when more than SHARE of
// the pixels differ. When refreshing, writes the picture as the reference.
export function matchReference(dir, name, picture) {
  const file = join(dir, `${name}.png`);
  if (process.env.KAVRI_REFRESH_REFERENCES === '1') {
    mkdirSync(dir, { recursive: true });
    writeFileSync(file, encodePng(picture));
    return { refreshed: true };
  }
  if (!existsSync(file)) throw new Error(`no reference picture ${file}: run \`make references\``);
  const result = compare(picture, decodePng(readFileSync(file)));
  if (result.share > SHARE) {
    mkdirSync(FAILED_DIR, { recursive: true });
    writeFileSync(join(FAILED_DIR, `${name}-actual.png`), encodePng(picture));
    if (result.diff) writeFileSync(join(FAILED_DIR, `${name}-diff.png`), encodePng(result.diff));
    throw new Error(`${name} differs from its reference: ${result.reason || `${result.differing} pixels (${(result.share * 100).toFixed(2)} %, allowed ${SHARE * 100} %)`}; see ${FAILED_DIR}`);
  }
  return result;
}
