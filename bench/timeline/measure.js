// Opening a long conversation in the page, against the bare opening of the
// same sealed messages measured in the same run. A plain script run inside
// the signed-in page (the program's WebKitGTK view or Chromium): it defines
// the global KavriTimelineBench and uses the page's own functions, which the
// page's modules give to tests and benches through `kavriTest`.
(function (root) {
  'use strict';

  const T = root.kavriTest;
  const C = root.KavriCrypto;

  const PAGE = 50;
  const now = () => performance.now();
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

  // Resolves once the timeline holds message rows, laid out.
  function rowsDrawn() {
    const timeline = document.getElementById('timeline');
    return new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (!timeline.querySelector('article')) return;
        observer.disconnect();
        void timeline.scrollHeight;
        resolve(now());
      });
      observer.observe(timeline, { childList: true, subtree: true });
    });
  }

  // One opening from nothing: the first page drawn, then every earlier page.
  async function openAll(channelId) {
    T.state.convs.delete(channelId);
    const drawn = rowsDrawn();
    const start = now();
    T.selectChannel(channelId);
    const first = (await drawn) - start;
    const entry = T.conv(channelId);
    while (entry.loading) await new Promise((r) => setTimeout(r, 0));
    while (entry.hasMore) await T.loadOlder(channelId, false);
    void document.getElementById('timeline').scrollHeight;
    return { first, all: now() - start, messages: entry.items.length };
  }

  // The same records opened with nothing around it: the keys at hand, each
  // page's messages at once, as the timeline opens them.
  async function bareOpen(channel, records) {
    const keys = new Map();
    for (const r of records) {
      const name = r.sender + ':' + r.sender_identity_version;
      if (!keys.has(name)) keys.set(name, await T.publicKeys(r.sender, r.sender_identity_version));
    }
    const key = await T.channelKey(channel, records[0].key_version);
    const open = (r) => C.open({
      key, kind: 'msg', channelId: channel.uid, version: r.key_version, senderId: r.sender,
      senderIdv: r.sender_identity_version, itemId: r.client_id || '', iv: r.iv, ct: r.ct, sig: r.sig,
      signPublic: keys.get(r.sender + ':' + r.sender_identity_version).sign,
    });
    let first = 0;
    let all = 0;
    for (let end = records.length; end > 0; end -= PAGE) {
      const start = now();
      await Promise.all(records.slice(Math.max(0, end - PAGE), end).map(open));
      const took = now() - start;
      if (end === records.length) first = took;
      all += took;
    }
    return { first, all };
  }

  async function open(channelId, rounds) {
    const channel = T.state.channels.get(channelId);
    await openAll(channelId); // warms the caches and the engine
    const timeline = [];
    const bare = [];
    for (let i = 0; i < rounds; i++) {
      timeline.push(await openAll(channelId));
      const sealed = T.conv(channelId).items.filter((item) => item.ct && item.kind !== 'system');
      bare.push(await bareOpen(channel, sealed));
    }
    const first = median(timeline.map((t) => t.first));
    const all = median(timeline.map((t) => t.all));
    const bareFirst = median(bare.map((b) => b.first));
    const bareAll = median(bare.map((b) => b.all));
    return {
      messages: timeline[0].messages,
      first_page_ms: Math.round(first),
      all_pages_ms: Math.round(all),
      bare_first_page_ms: Math.round(bareFirst),
      bare_all_ms: Math.round(bareAll),
      first_page_ratio: +(first / bareFirst).toFixed(2),
      all_pages_ratio: +(all / bareAll).toFixed(2),
    };
  }

  // Records newer than what the open conversation holds arrive at once, as
  // from the live socket; counts the drawings until every row is in.
  async function burst(channelId) {
    const channel = T.state.channels.get(channelId);
    const entry = T.conv(channelId);
    const answer = await T.B.api('GET', 'channels/' + channelId + '/messages?after=' + entry.lastId + '&limit=200');
    const records = answer.messages;
    const timeline = document.getElementById('timeline');
    let drawings = 0;
    const observer = new MutationObserver(() => { drawings += 1; });
    observer.observe(timeline, { childList: true, subtree: true });
    const start = now();
    await Promise.all(records.map((r) => T.addMessage(channel, r, true)));
    const last = String(records[records.length - 1].id);
    while (!timeline.querySelector('article[data-id="' + last + '"]')) await new Promise((r) => requestAnimationFrame(r));
    const took = now() - start;
    for (let i = 0; i < 3; i++) await new Promise((r) => requestAnimationFrame(r));
    observer.disconnect();
    return { arrivals: records.length, burst_drawings: drawings, burst_ms: Math.round(took) };
  }

  root.KavriTimelineBench = { open, burst };
})(typeof window !== 'undefined' ? window : globalThis);
