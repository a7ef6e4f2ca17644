// The moving picture the call benchmarks send, and how a page reads which
// frame it shows. The program's test camera draws GStreamer's colour bars
// shifted left by 4 pixels a frame (640 x 360, 30 frames a second), so its
// frame n shows column (x + 4n) mod 640 of the still bars at x: the shift of
// the bars tells the frame number modulo 160. The Chromium pages send a
// clip of the same frames (one shift round, 160 frames, looped), so both
// sides encode the same pictures and are read the same way.
import { writeFileSync } from 'node:fs';

export const WIDTH = 640;
export const HEIGHT = 360;
export const FPS = 30;
export const STEP = 4;
export const ROUND = WIDTH / STEP;

// The seven bars (white, yellow, cyan, green, magenta, red, blue) as
// BT.601 Y'CbCr, and the colours of the lower rows of the chart.
const BARS_YUV = [[235, 128, 128], [210, 16, 146], [170, 166, 16], [145, 54, 34], [106, 202, 222], [81, 90, 240], [41, 240, 110]];
const BLACK = [16, 128, 128];
const MINUS_I = [16, 198, 21];
const PLUS_Q = [16, 235, 198];
const SUPER_BLACK = [0, 128, 128];
const DARK_GREY = [32, 128, 128];

// The still chart's row y as Y'CbCr triples, without the noise corner.
function stillRow(y) {
  const row = [];
  const bar = (x) => Math.floor((x * 7) / WIDTH);
  for (let x = 0; x < WIDTH; x++) {
    if (y < Math.floor((2 * HEIGHT) / 3)) row.push(BARS_YUV[bar(x)]);
    else if (y < Math.floor((3 * HEIGHT) / 4)) {
      const i = bar(x);
      row.push(i & 1 ? BLACK : BARS_YUV[6 - i]);
    } else if (x < WIDTH / 2) row.push([MINUS_I, BARS_YUV[0], PLUS_Q][Math.floor((x * 6) / WIDTH)]);
    else if (x < (WIDTH * 3) / 4) row.push([SUPER_BLACK, BLACK, DARK_GREY][Math.floor(((x - WIDTH / 2) * 12) / WIDTH)]);
    else row.push(null); // noise
  }
  return row;
}

// Writes the clip as YUV4MPEG2 (Chromium's fake camera plays such files).
export function writeClip(path) {
  const rows = Array.from({ length: HEIGHT }, (_, y) => stillRow(y));
  let seed = 12345;
  const noise = () => { seed = (seed * 1103515245 + 12345) >>> 0; return 16 + ((seed >>> 16) & 0xff) * 219 / 255 | 0; };
  const parts = [Buffer.from(`YUV4MPEG2 W${WIDTH} H${HEIGHT} F${FPS}:1 Ip A1:1 C420jpeg\n`)];
  for (let n = 0; n < ROUND; n++) {
    const shift = (n * STEP) % WIDTH;
    const luma = Buffer.alloc(WIDTH * HEIGHT);
    const cb = Buffer.alloc((WIDTH * HEIGHT) / 4);
    const cr = Buffer.alloc((WIDTH * HEIGHT) / 4);
    for (let y = 0; y < HEIGHT; y++) {
      for (let x = 0; x < WIDTH; x++) {
        const c = rows[y][(x + shift) % WIDTH];
        const value = c ? c : [noise(), 128, 128];
        luma[y * WIDTH + x] = value[0];
        if (!(y & 1) && !(x & 1)) {
          cb[(y / 2) * (WIDTH / 2) + x / 2] = value[1];
          cr[(y / 2) * (WIDTH / 2) + x / 2] = value[2];
        }
      }
    }
    parts.push(Buffer.from('FRAME\n'), luma, cb, cr);
  }
  writeFileSync(path, Buffer.concat(parts));
}

// Runs in a page: which frame (modulo 160) `source` (a video or a frame)
// shows, from one row of the bars, or -1 when the bars are not there (a
// dark or half-drawn picture). `canvas` is a 640 x 1 canvas kept by the
// caller. Each edge between two bars says how far the bars have moved; the
// edges must agree within 2 pixels.
export function readFrame(source, canvas, sourceWidth, sourceHeight) {
  const W = 640;
  const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255]];
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.drawImage(source, 0, Math.floor(sourceHeight / 6), sourceWidth, 1, 0, 0, W, 1);
  const data = context.getImageData(0, 0, W, 1).data;
  const seen = new Int8Array(W);
  for (let x = 0; x < W; x++) {
    let best = -1;
    let bestDistance = 3 * 100 * 100;
    for (let i = 0; i < 7; i++) {
      const d = (data[4 * x] - BARS[i][0]) ** 2 + (data[4 * x + 1] - BARS[i][1]) ** 2 + (data[4 * x + 2] - BARS[i][2]) ** 2;
      if (d < bestDistance) { bestDistance = d; best = i; }
    }
    seen[x] = best;
  }
  // Displayed column x shows the still chart's column (x + shift) mod 640;
  // the still chart's bar i begins at column ceil(i * 640 / 7).
  const shifts = [];
  for (let x = 1; x < W; x++) {
    const a = seen[x - 1];
    const b = seen[x];
    if (a < 0 || b < 0 || b !== (a + 1) % 7) continue;
    shifts.push((Math.ceil((b * W) / 7) - x + 2 * W) % W);
  }
  if (shifts.length < 4) return -1;
  const near = (s, r) => r + ((((s - r) % W) + W + W / 2) % W) - W / 2;
  const around = shifts.map((s) => near(s, shifts[0])).sort((p, q) => p - q);
  const middle = around[Math.floor(around.length / 2)];
  if (around.filter((s) => Math.abs(s - middle) <= 2).length < Math.max(4, around.length - 1)) return -1;
  return ((Math.round(middle / 4) % 160) + 160) % 160;
}
