// One message row and everything inside it: the text with its inline markup,
// mentions and links, the preview card, files and images, the assistant's
// states, the reaction bar and the row's tools. Also reactions, deleting a
// message, and downloading, checking and saving files.

import { state } from './state.js';
import { $, B, C, LINK_SOURCE, LINK_TAIL, append, cleanName, clear, formatBytes, h, timeFormat } from './base.js';
import { icon } from './icons.js';
import { KAVRI_AI, aiAvatar, avatar, isMine, userName } from './people.js';
import { explain, toast } from './failures.js';
import { confirmDialog } from './dialogs.js';
import { stickToBottom } from './layout.js';
import { hasCurrentKey } from './trust.js';
import { addMessage, addPending, conv, drawTimeline, hasId, index, mentionsMe, nearBottom } from './timeline.js';

// What this module calls in the regions above it, put in place by main.js.
export const links = {
  deliver: null, // composer
  editMessage: null, // composer
  retryKavriAI: null, // composer
  retrySend: null, // composer
};

const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F62E}', '\u{1F64F}'];
const SELF_MENTIONS = ['channel', 'here', 'everyone'];
const WEB_ADDRESS = /^https?:\/\//;
const INLINE_IMAGE_TYPE = /^image\/(png|jpg|jpeg|gif|webp|heic)$/i;
const INLINE_IMAGE_MAX = 8 * 1024 * 1024;
// Longer "emoji" are not reactions anyone chose from a picker.
const REACTION_MAX_UNITS = 32;
const FILE_CHANGED = 'That file was changed on the server and was not opened.';

// Inline markup, tried at each position in this order: code, bold, italic,
// a link, an at sign.
const INLINE_MARKUP = new RegExp([
  '`([^`\\n]+)`',
  '\\*\\*([^*\\n]+)\\*\\*',
  '(?<![A-Za-z0-9_])_([^_\\n]+)_(?![A-Za-z0-9_])',
  '(' + LINK_SOURCE + ')',
  '(@)',
].join('|'), 'g');
const NAME_GOES_ON = /[A-Za-z0-9_]/;

const fullTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'short' });
const hoverNone = window.matchMedia('(hover: none)');

function $$(selector) {
  return Array.from(document.querySelectorAll(selector));
}

function itemTime(item) {
  const time = item.created_at ? new Date(item.created_at) : new Date();
  return Number.isNaN(time.getTime()) ? new Date() : time;
}

// ---------------------------------------------------------------- links

// Every link and card opens in the system's browser, whatever the click:
// they carry no address the view itself could follow.
export function openLink(url) {
  B.openExternal(url).catch((error) => toast(explain(error), 'error'));
}

function linkTo(node, url) {
  node.setAttribute('role', 'link');
  node.setAttribute('tabindex', '0');
  const open = (event) => {
    event.preventDefault();
    event.stopPropagation();
    openLink(url);
  };
  node.addEventListener('click', (event) => {
    if (event.button === 0) open(event);
  });
  node.addEventListener('auxclick', (event) => {
    if (event.button === 1) open(event);
    else event.preventDefault();
  });
  node.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') open(event);
  });
  return node;
}

function linkCard(lp) {
  return linkTo(h('a', { class: 'link-card', title: lp.u },
    h('span', { class: 'link-card-site', text: typeof lp.s === 'string' ? lp.s : '' }),
    h('b', { class: 'link-card-title', text: lp.t }),
    typeof lp.d === 'string' && lp.d ? h('span', { class: 'link-card-text', text: lp.d }) : null), lp.u);
}

function hasCard(lp) {
  return !!lp && typeof lp === 'object' && typeof lp.t === 'string' && lp.t !== '' &&
    typeof lp.u === 'string' && WEB_ADDRESS.test(lp.u);
}

// ---------------------------------------------------------------- text

export function renderText(payload) {
  const block = h('div', { class: 'msg-text' });
  const text = typeof payload.t === 'string' ? payload.t : '';
  const names = [];
  if (Array.isArray(payload.m)) for (const id of payload.m) names.push(userName(id));
  if (payload.e) names.push(...SELF_MENTIONS);
  if (payload.a) names.push(KAVRI_AI);
  text.split('```').forEach((piece, at) => {
    if (at % 2 === 1) {
      block.appendChild(h('pre', {}, h('code', { text: piece.replace(/^\r?\n/, '') })));
      return;
    }
    piece.split('\n').forEach((line, n, lines) => {
      renderInline(line, names, block);
      if (n < lines.length - 1) block.appendChild(h('br'));
    });
  });
  return block;
}

function renderInline(text, mentionNames, parent) {
  const names = mentionNames.filter((name) => typeof name === 'string' && name).sort((a, b) => b.length - a.length);
  const mine = state.me ? userName(state.me.id) : null;
  let done = 0;
  INLINE_MARKUP.lastIndex = 0;
  for (let match = INLINE_MARKUP.exec(text); match; match = INLINE_MARKUP.exec(text)) {
    const at = match.index;
    let node = null;
    let end = at + match[0].length;
    if (match[1] !== undefined) node = h('code', { text: match[1] });
    else if (match[2] !== undefined) node = h('strong', { text: match[2] });
    else if (match[3] !== undefined) node = h('em', { text: match[3] });
    else if (match[4] !== undefined) {
      const link = match[4].replace(LINK_TAIL, '');
      end = at + link.length;
      if (!/^https?:\/\/./.test(link)) node = null;
      else node = linkTo(h('a', { class: 'link-out', title: link, text: link }), link);
    } else {
      const name = names.find((candidate) => text.startsWith(candidate, at + 1) &&
        !NAME_GOES_ON.test(text.charAt(at + 1 + candidate.length)));
      if (name !== undefined) {
        end = at + 1 + name.length;
        if (name === KAVRI_AI) node = h('span', { class: 'mention mention-ai' }, icon('sparkle', 'ai-spark'), '@' + KAVRI_AI);
        else {
          const self = name === mine || SELF_MENTIONS.includes(name);
          node = h('span', { class: self ? 'mention mention-self' : 'mention', text: '@' + name });
        }
      }
    }
    if (!node) {
      // Plain text after all: go on right after what was looked at.
      INLINE_MARKUP.lastIndex = end > at ? end : at + 1;
      continue;
    }
    if (at > done) parent.appendChild(document.createTextNode(text.slice(done, at)));
    parent.appendChild(node);
    done = end;
    INLINE_MARKUP.lastIndex = end;
  }
  if (done < text.length) parent.appendChild(document.createTextNode(text.slice(done)));
}

// ---------------------------------------------------------------- one row

export function messageNode(channel, item, grouped, reactions) {
  const payload = item.payload;
  const answer = !!(payload && payload.ai);
  const mine = isMine(item);
  const time = itemTime(item);
  let classes = 'msg';
  if (mine && !answer) classes += ' mine';
  if (answer) classes += ' ai';
  if (grouped) classes += ' grouped';
  if (item.pending && !item.thinking) classes += ' pending';
  if (item.failed) classes += ' failed';
  if (!answer && channel.kind !== 'direct' && mentionsMe(channel, item)) classes += ' mentions-me';
  const row = h('article', { class: classes, dataset: { id: hasId(item) ? String(item.id) : '' }, onclick: showToolsOnTouch });

  const clock = timeFormat.format(time);
  if (grouped) row.appendChild(h('time', { class: 'msg-gutter-time', text: clock }));
  else row.appendChild(answer ? aiAvatar() : avatar(item.sender));

  const main = h('div', { class: 'msg-main' });
  if (!grouped) {
    const stamp = h('time', { datetime: time.toISOString(), title: fullTimeFormat.format(time), text: clock });
    if (answer) {
      const asker = mine ? 'you' : userName(item.sender).trim().split(/\s+/)[0];
      main.appendChild(h('div', { class: 'msg-head' },
        h('b', { class: 'ai-name' }, icon('sparkle', 'ai-spark'), KAVRI_AI),
        h('span', { class: 'ai-asked', text: 'asked by ' + asker }),
        stamp));
    } else {
      main.appendChild(h('div', { class: 'msg-head' }, h('b', { text: userName(item.sender) }), stamp));
    }
  }
  append(main, messageBody(channel, item));
  if (item.failed) {
    main.appendChild(h('div', { class: 'msg-failed' }, 'Not sent. ',
      h('button', { class: 'link', type: 'button', text: 'Try again', onclick: () => links.retrySend(channel, item) })));
  }
  if (reactions && reactions.size && !item.deleted) main.appendChild(reactionBar(channel, item, reactions));
  row.appendChild(main);
  const tools = messageTools(channel, item, mine, answer);
  if (tools) row.appendChild(tools);
  return row;
}

function messageBody(channel, item) {
  const payload = item.payload;
  if (item.thinking) {
    return h('div', { class: 'msg-text ai-thinking' },
      h('span', { class: 'ai-dots', 'aria-hidden': 'true' }, h('i'), h('i'), h('i')),
      'Thinking about your message…');
  }
  if (item.aiFailed) {
    return h('div', { class: 'msg-failed' }, String(item.aiFailed) + ' ',
      h('button', { class: 'link', type: 'button', text: 'Try again', onclick: () => links.retryKavriAI(channel, item) }));
  }
  if (item.deleted) return h('div', { class: 'msg-text removed', text: 'Message deleted' });
  if (item.error === 'forged') {
    return h('div', { class: 'msg-text warn' }, icon('warn'),
      ' This message failed its signature check and is hidden. It may have been changed after it was sent.');
  }
  if (item.error || !payload) return h('div', { class: 'msg-text removed' }, icon('lock'), ' Encrypted with a key you do not have.');
  const parts = [];
  if (typeof payload.t === 'string' && payload.t !== '') parts.push(renderText(payload));
  if (hasCard(payload.lp)) parts.push(linkCard(payload.lp));
  if (Array.isArray(payload.f)) {
    for (const file of payload.f) if (file && typeof file === 'object') parts.push(fileNode(channel, file));
  }
  if (item.edited_at) parts.push(h('span', { class: 'edited', text: '(edited)' }));
  return parts;
}

function messageTools(channel, item, mine, answer) {
  if (item.pending || item.deleted || !item.payload || !hasId(item)) return null;
  const tools = h('div', { class: 'msg-tools' });
  if (hasCurrentKey(channel)) tools.appendChild(reactButton(channel, item));
  if (mine && !answer && item.kind !== 'reaction') tools.appendChild(toolButton('Edit', 'edit', () => links.editMessage(channel, item)));
  if (mine || channel.role === 'owner') tools.appendChild(toolButton('Delete', 'trash', () => deleteMessage(item)));
  return tools.firstChild ? tools : null;
}

function toolButton(label, name, action) {
  return h('button', { class: 'icon-button small', type: 'button', title: label, 'aria-label': label, onclick: action }, icon(name));
}

// Without a pointer that hovers, a tap on a row shows its tools.
function showToolsOnTouch(event) {
  if (!hoverNone.matches) return;
  if (event.target instanceof Element && event.target.closest('a, button, img, code, pre')) return;
  const row = event.currentTarget;
  for (const other of $$('.msg.show-tools')) if (other !== row) other.classList.remove('show-tools');
  row.classList.toggle('show-tools');
}

// ---------------------------------------------------------------- reactions

function reactionsFor(entry) {
  const index = new Map();
  for (const item of entry.items) if (item.kind === 'reaction') addReaction(index, item);
  return index;
}

// Adds one reaction to an index of reactions by message id, emoji and
// sender: one reaction of each person with each emoji counts.
export function addReaction(index, item) {
  if (item.deleted || item.failed || !item.payload) return;
  const { r, to } = item.payload;
  if (typeof r !== 'string' || r === '' || r.length > REACTION_MAX_UNITS || !Number.isSafeInteger(to)) return;
  let byEmoji = index.get(to);
  if (!byEmoji) index.set(to, (byEmoji = new Map()));
  let list = byEmoji.get(r);
  if (!list) byEmoji.set(r, (list = []));
  if (!list.some((other) => other.sender === item.sender)) list.push(item);
}

function reactionBar(channel, item, reactions) {
  const bar = h('div', { class: 'reactions' });
  for (const [emoji, list] of reactions) {
    const mine = list.some(isMine);
    const names = list.map((reaction) => (isMine(reaction) ? 'You' : userName(reaction.sender))).join(', ');
    bar.appendChild(h('button', {
      class: mine ? 'reaction mine' : 'reaction',
      type: 'button',
      title: names + ' reacted with ' + emoji,
      'aria-pressed': String(mine),
      onclick: () => toggleReaction(channel, item, emoji),
    }, h('span', { class: 'reaction-emoji', text: emoji }), h('span', { class: 'reaction-count', text: String(list.length) })));
  }
  return bar;
}

function closePickers(except) {
  for (const picker of $$('.react-picker')) {
    if (picker === except) continue;
    picker.hidden = true;
    const button = picker.parentNode && picker.parentNode.firstChild;
    if (button) button.setAttribute('aria-expanded', 'false');
  }
}

function reactButton(channel, item) {
  const picker = h('div', { class: 'react-picker', role: 'menu', hidden: true },
    QUICK_REACTIONS.map((emoji) => h('button', {
      type: 'button',
      role: 'menuitem',
      title: 'React with ' + emoji,
      text: emoji,
      onclick: (event) => {
        event.stopPropagation();
        closePickers();
        toggleReaction(channel, item, emoji);
      },
    })));
  const button = h('button', {
    class: 'icon-button small',
    type: 'button',
    title: 'React',
    'aria-label': 'React',
    'aria-haspopup': 'menu',
    'aria-expanded': 'false',
    onclick: (event) => {
      event.stopPropagation();
      const opening = picker.hidden;
      closePickers(picker);
      picker.hidden = !opening;
      button.setAttribute('aria-expanded', String(opening));
    },
  }, icon('smile'));
  return h('div', { class: 'react' }, button, picker);
}

document.addEventListener('click', (event) => {
  if (!(event.target instanceof Element) || !event.target.closest('.react')) closePickers();
});

export async function toggleReaction(channel, target, emoji) {
  if (!state.me || !hasId(target)) return;
  const record = state.channels.get(channel.id) || channel;
  const entry = conv(record.id);
  const mine = entry.items.filter((item) => item.kind === 'reaction' && !item.deleted && !item.failed && isMine(item) &&
    item.payload && item.payload.to === target.id && item.payload.r === emoji);
  if (mine.length) {
    // One still on its way has no id yet and stays: a second quick choice sends nothing.
    for (const reaction of mine) {
      if (!hasId(reaction)) continue;
      try {
        await addMessage(record, await B.api('DELETE', 'messages/' + reaction.id), false);
      } catch (error) {
        toast(explain(error), 'error');
      }
    }
    return;
  }
  const item = {
    client_id: C.uuid(),
    sender: state.me.id,
    kind: 'reaction',
    created_at: new Date().toISOString(),
    payload: { r: emoji, to: target.id, ts: Date.now() },
    pending: true,
    attachments: [],
  };
  addPending(record.id, item);
  if (state.active === record.id) drawTimeline(nearBottom());
  await links.deliver(record, item);
}

async function deleteMessage(item) {
  const sure = await confirmDialog('Delete message', 'It is removed for everyone. Files attached to it are deleted from the server too.', 'Delete', 'danger');
  if (!sure) return;
  try {
    const record = await B.api('DELETE', 'messages/' + item.id);
    const channel = record && state.channels.get(record.channel);
    if (channel) await addMessage(channel, record, false);
  } catch (error) {
    toast(explain(error), 'error');
  }
}

// ---------------------------------------------------------------- files

function isInlineImage(file) {
  return typeof file.y === 'string' && INLINE_IMAGE_TYPE.test(file.y) && typeof file.s === 'number' && file.s <= INLINE_IMAGE_MAX &&
    !undecodable.has(file.id);
}

export function fileNode(channel, file) {
  return isInlineImage(file) ? imageNode(file) : fileChip(file);
}

function fileChip(file) {
  const size = Number.isFinite(file.s) && file.s >= 0 ? file.s : 0;
  return h('button', { class: 'file-chip', type: 'button', onclick: () => saveFile(file) },
    icon('file'),
    h('span', { class: 'file-text' },
      h('b', { text: cleanName(file.n) }),
      h('span', { text: formatBytes(size) + ' · encrypted' })),
    icon('download'));
}

async function fetchFile(file) {
  const blob = await B.download(file.id);
  return C.decryptFile(blob, file.k, file.h);
}

async function saveFile(file) {
  try {
    const bytes = await fetchFile(file);
    const place = await B.saveDownload(cleanName(file.n), bytes);
    if (place) toast('Saved to ' + place);
  } catch (error) {
    if (error && error.code === 'file-changed') toast(FILE_CHANGED, 'error');
    else toast(explain(error), 'error');
  }
}

// ---------------------------------------------------------------- images

// Images are fetched when their row comes near the view, a few at a time.
// An image's object address lives while some row near the view shows it; a
// failure stays known until the page reloads.
const IMAGE_NEAR_PX = 800;
const IMAGE_LOADS_AT_ONCE = 3;
export const images = new Map(); // file id -> {promise, url, failed}
const imageHeights = new Map(); // file id -> the height it was shown at
const undecodable = new Set(); // file ids this engine cannot show
const imageBlocks = new Map(); // file id -> the image blocks drawn for it
const blockFiles = new WeakMap(); // image block -> its file
const imageQueue = []; // files waiting for a free load
export let imageLoads = 0;
let imageWatch = null;

function loadImage(file) {
  let entry = images.get(file.id);
  if (!entry) {
    entry = { promise: null, url: null, failed: false };
    const made = entry;
    made.promise = fetchFile(file).then((bytes) => {
      made.url = URL.createObjectURL(new Blob([bytes], { type: file.y }));
      return made.url;
    });
    made.promise.catch(() => { made.failed = true; });
    images.set(file.id, made);
  }
  return entry.promise;
}

function imageNode(file) {
  const block = h('div', { class: 'msg-image' });
  const entry = images.get(file.id);
  if (entry && entry.url) {
    // A row drawn again: the image takes the place it had until it is decoded anew.
    block.appendChild(imageElement(file, entry.url, false));
    const height = imageHeights.get(file.id);
    if (height) block.style.height = height + 'px';
  } else if (entry && entry.failed) block.appendChild(imageNote('Could not decrypt this image.'));
  else imageWaiting(block, file.id);
  let blocks = imageBlocks.get(file.id);
  if (!blocks) imageBlocks.set(file.id, (blocks = new Set()));
  blocks.add(block);
  blockFiles.set(block, file);
  imageWatcher().observe(block);
  return block;
}

function imageNote(text) {
  return h('span', { class: 'msg-image-wait', text });
}

// The waiting text, holding the height the image had when it was shown.
function imageWaiting(block, id) {
  clear(block).appendChild(imageNote('Decrypting image…'));
  const height = imageHeights.get(id);
  block.style.height = height ? height + 'px' : '';
}

export function imageElement(file, url, followEnd) {
  const name = cleanName(file.n);
  const img = h('img', { src: url, alt: name, title: 'Click to save ' + name, onclick: () => saveFile(file) });
  img.addEventListener('load', () => {
    // Whoever scrolled away while the picture was decrypting stays where
    // they are: the end is followed only if the view is still there now.
    const follow = followEnd && nearBottom(360);
    const block = img.parentNode;
    if (block) {
      block.style.height = '';
      if (block.offsetHeight) imageHeights.set(file.id, block.offsetHeight);
    }
    if (follow) stickToBottom();
  });
  // A type this engine cannot draw, or bytes that are no image: the file chip.
  img.addEventListener('error', () => {
    undecodable.add(file.id);
    const block = img.parentNode;
    if (block) block.replaceWith(fileChip(file));
    releaseImage(file.id);
  });
  return img;
}

function imageWatcher() {
  if (!imageWatch) {
    imageWatch = new IntersectionObserver(onImagesSeen, { root: $('timeline'), rootMargin: IMAGE_NEAR_PX + 'px 0px' });
  }
  return imageWatch;
}

function onImagesSeen(entries) {
  const away = new Set();
  for (const seen of entries) {
    const file = blockFiles.get(seen.target);
    if (!file) continue;
    if (seen.isIntersecting && seen.target.isConnected) wantImage(file);
    else away.add(file.id);
  }
  for (const id of away) releaseIfAway(id);
}

// The blocks of a file still in the page; those that left it are forgotten.
function liveBlocks(id) {
  const blocks = imageBlocks.get(id);
  if (!blocks) return [];
  for (const block of blocks) {
    if (block.isConnected) continue;
    blocks.delete(block);
    if (imageWatch) imageWatch.unobserve(block);
  }
  if (!blocks.size) imageBlocks.delete(id);
  return Array.from(blocks);
}

function nearView(id) {
  const blocks = liveBlocks(id);
  if (!blocks.length) return false;
  const view = $('timeline').getBoundingClientRect();
  return blocks.some((block) => {
    const box = block.getBoundingClientRect();
    return box.bottom >= view.top - IMAGE_NEAR_PX && box.top <= view.bottom + IMAGE_NEAR_PX;
  });
}

function wantImage(file) {
  if (images.has(file.id) || imageQueue.some((queued) => queued.id === file.id)) return;
  imageQueue.push(file);
  pumpImages();
}

function pumpImages() {
  while (imageLoads < IMAGE_LOADS_AT_ONCE && imageQueue.length) {
    const file = imageQueue.shift();
    if (images.has(file.id) || !nearView(file.id)) continue;
    imageLoads += 1;
    loadImage(file).then(() => showImage(file), () => {
      for (const block of liveBlocks(file.id)) clear(block).appendChild(imageNote('Could not decrypt this image.'));
    }).finally(() => {
      imageLoads -= 1;
      releaseIfAway(file.id);
      pumpImages();
    });
  }
}

function showImage(file) {
  const entry = images.get(file.id);
  if (!entry || !entry.url) return;
  for (const block of liveBlocks(file.id)) {
    if (block.querySelector('img')) continue;
    const followEnd = nearBottom(360);
    clear(block).appendChild(imageElement(file, entry.url, followEnd));
  }
}

function releaseIfAway(id) {
  const entry = images.get(id);
  if (!entry || !entry.url || nearView(id)) return;
  for (const block of liveBlocks(id)) {
    if (!block.querySelector('img')) continue;
    if (block.offsetHeight) imageHeights.set(id, block.offsetHeight);
    imageWaiting(block, id);
  }
  releaseImage(id);
}

function releaseImage(id) {
  const entry = images.get(id);
  if (!entry || !entry.url) return;
  URL.revokeObjectURL(entry.url);
  images.delete(id);
}
