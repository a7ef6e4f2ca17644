// The icon set: one stroked path per name in a 16 × 16 box, drawn in the
// current text colour. The names are the interface; index.html carries copies
// of search, gear, clip, send, sparkle and lock (a test keeps them equal).
export const ICONS = {
  sun: 'M8 5.25a2.75 2.75 0 1 0 0 5.5a2.75 2.75 0 1 0 0-5.5zM8 1.25v1.5M8 13.25v1.5M1.25 8h1.5M13.25 8h1.5M3.2 3.2l1.1 1.1M11.7 11.7l1.1 1.1M3.2 12.8l1.1-1.1M11.7 4.3l1.1-1.1',
  plus: 'M8 3v10M3 8h10',
  hash: 'M6.5 2.5l-1 11M10.5 2.5l-1 11M3 6h10.5M2.5 10H13',
  phone: 'M3.5 2.5h2l1 3-1.5 1a8 8 0 0 0 4.5 4.5l1-1.5 3 1v2a1 1 0 0 1-1 1A11 11 0 0 1 2.5 3.5a1 1 0 0 1 1-1z',
  video: 'M1.75 4.5h8.5v7h-8.5zM10.25 7l4-2.5v7l-4-2.5',
  info: 'M8 1.75a6.25 6.25 0 1 0 0 12.5a6.25 6.25 0 1 0 0-12.5zM8 7.25v4M8 4.75v.01',
  gear: 'M8 3.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9zM8 6.25a1.75 1.75 0 1 0 0 3.5a1.75 1.75 0 1 0 0-3.5zM8 1.25v2.25M8 12.5v2.25M1.25 8h2.25M12.5 8h2.25M3.2 3.2l1.6 1.6M11.2 11.2l1.6 1.6M3.2 12.8l1.6-1.6M11.2 4.8l1.6-1.6',
  clip: 'M13 7.5l-5.3 5.3a3 3 0 0 1-4.2-4.2l5.6-5.6a2 2 0 0 1 2.8 2.8l-5.5 5.5a1 1 0 0 1-1.4-1.4l5-5',
  send: 'M14.5 1.5L7 9M14.5 1.5l-4.5 13-3-5.5-5.5-3z',
  lock: 'M3.75 7.25h8.5v6.5h-8.5zM5.5 7.25V5a2.5 2.5 0 0 1 5 0v2.25',
  close: 'M4 4l8 8M12 4l-8 8',
  mic: 'M8 1.75a2 2 0 0 0-2 2v4a2 2 0 0 0 4 0v-4a2 2 0 0 0-2-2zM3.75 7.5a4.25 4.25 0 0 0 8.5 0M8 11.75v2.5',
  micOff: 'M8 1.75a2 2 0 0 0-2 2v4a2 2 0 0 0 4 0v-4a2 2 0 0 0-2-2zM3.75 7.5a4.25 4.25 0 0 0 8.5 0M8 11.75v2.5M2.25 2.25l11.5 11.5',
  videoOff: 'M1.75 4.5h8.5v7h-8.5zM10.25 7l4-2.5v7l-4-2.5M1.25 1.25l13.5 13.5',
  screen: 'M1.75 2.75h12.5v8.5H1.75zM5.5 14.25h5M8 11.25v3',
  leave: 'M1.75 9.5c3.5-3.3 9-3.3 12.5 0l-1.5 2-2.5-1V8.75a7 7 0 0 0-4.5 0v1.75l-2.5 1z',
  minimize: 'M3.5 8h9',
  back: 'M10 3L5 8l5 5',
  expand: 'M2.5 6V2.5H6M10 2.5h3.5V6M13.5 10v3.5H10M6 13.5H2.5V10',
  download: 'M8 2v8.5M4.5 7L8 10.5L11.5 7M3 13.5h10',
  file: 'M4 1.75h5l3 3v9.5H4zM9 1.75v3h3',
  reply: 'M6 4L2.5 7.5L6 11M2.5 7.5H9a4.5 4.5 0 0 1 4.5 4.5v1',
  edit: 'M10.5 2.5l3 3L6 13H3v-3zM9 4l3 3',
  trash: 'M2.5 4h11M6 4V2.5h4V4M4 4l.75 9.5h6.5L12 4M6.75 6.5v4.5M9.25 6.5v4.5',
  shield: 'M8 1.5l5.5 2v4c0 3.5-2.5 6-5.5 7c-3-1-5.5-3.5-5.5-7v-4z',
  bell: 'M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11zM6.5 14a1.5 1.5 0 0 0 3 0',
  bellOff: 'M4 11V7a4 4 0 0 1 8 0v4l1.5 1.5h-11zM6.5 14a1.5 1.5 0 0 0 3 0M1.75 1.75l12.5 12.5',
  user: 'M8 2.5a2.75 2.75 0 1 0 0 5.5a2.75 2.75 0 1 0 0-5.5zM2.75 14a5.25 5.25 0 0 1 10.5 0',
  search: 'M7 2.5a4.5 4.5 0 1 0 0 9a4.5 4.5 0 1 0 0-9zM10.25 10.25l3.5 3.5',
  check: 'M3 8.5l3 3l7-7',
  warn: 'M8 2L1.5 13.5h13zM8 6.5v3.5M8 12v.01',
  smile: 'M8 1.75a6.25 6.25 0 1 0 0 12.5a6.25 6.25 0 1 0 0-12.5zM5.5 9.5a3 3 0 0 0 5 0M6 6.25v.01M10 6.25v.01',
  sparkle: 'M6.5 2l1.25 3.75L11.5 7L7.75 8.25L6.5 12L5.25 8.25L1.5 7L5.25 5.75zM12.5 10l.6 1.4l1.4.6l-1.4.6l-.6 1.4l-.6-1.4l-1.4-.6l1.4-.6z',
};

const SVG_NS = 'http://www.w3.org/2000/svg';

// An inline drawing of the named icon; an unknown name gives an empty one.
export function icon(name, extra) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('aria-hidden', 'true');
  svg.setAttribute('focusable', 'false');
  svg.setAttribute('class', extra ? 'icon ' + extra : 'icon');
  svg.setAttribute('fill', 'none');
  svg.setAttribute('stroke', 'currentColor');
  svg.setAttribute('stroke-width', '1.5');
  svg.setAttribute('stroke-linecap', 'round');
  svg.setAttribute('stroke-linejoin', 'round');
  const d = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  if (d) {
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', d);
    svg.appendChild(path);
  }
  return svg;
}
