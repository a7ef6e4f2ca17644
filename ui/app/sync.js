// Live sync: the page's side of the live connection. It follows the socket's
// state, reconnects after drops, catches loaded conversations up after a gap,
// refreshes or forgets single conversations, and dispatches server events.

// Raised by one on every closed state and every open: a fetch taken under a
// mark whose epoch still holds saw the connection open the whole time.
let socketEpoch = 0;

// A sync mark: taken before a fetch, tested after it.
function socketMark() {
  return { epoch: socketEpoch, open: state.socket === 'open' };
}

// The connection stayed open from the mark until now, so everything newer
// than the fetch's answer arrives live.
function openSince(mark) {
  return !!mark && mark.open === true && state.socket === 'open' && socketEpoch === mark.epoch;
}

// The calls module may be absent, or may lack a member; a failure inside it
// never stops the caller's work.
function tellCalls(name, ...args) {
  const calls = window.KavriCalls;
  if (!calls || typeof calls[name] !== 'function') return undefined;
  try {
    return calls[name](...args);
  } catch (error) {
    console.warn('Kavri Chat: the calls module failed in ' + name, error);
    return undefined;
  }
}

// ---------------------------------------------------------------- single conversations

function envelopeCount(channel) {
  return Array.isArray(channel.envelopes) ? channel.envelopes.length : 0;
}

// Fetches one conversation afresh and stores it. Answers the fresh record,
// or null when the fetch failed (a 404 forgets the conversation here).
async function refreshChannel(channelId) {
  let fresh;
  try {
    fresh = await B.api('GET', 'channels/' + channelId);
  } catch (error) {
    if (error && error.status === 404) removeChannelLocally(channelId);
    return null;
  }
  if (!fresh || typeof fresh !== 'object' || fresh.id !== channelId) return null;
  const previous = state.channels.get(channelId);
  if (!previous || envelopeCount(previous) !== envelopeCount(fresh) || previous.key_version !== fresh.key_version) {
    state.channelKeys.delete(channelId);
  }
  state.channels.set(channelId, decorate(fresh, previous));
  renderSidebarSoon();

  if (state.active === channelId) {
    renderHeader();
    hooks.renderDetails();
    hooks.renderComposerState();
    if ((!previous || !hasCurrentKey(previous)) && hasCurrentKey(fresh)) reloadConversation(channelId);
  }
  if (fresh.rotation_needed) inBackground('scheduling a key rotation', () => hooks.scheduleRotation(channelId));
  if (fresh.everyone) inBackground('filling the everyone-channels', () => hooks.fillEveryoneChannels());
  if (fresh.role === 'owner') inBackground('sharing keys with the invited', () => hooks.shareWithInvited(channelId));
  return fresh;
}

// Forgets a conversation on this page: its record, its messages, its keys
// and this device's call in it. When it was open, the next one opens.
function removeChannelLocally(channelId, message) {
  if (!state.channels.has(channelId)) return;
  state.channels.delete(channelId);
  state.convs.delete(channelId);
  state.channelKeys.delete(channelId);
  state.typing.delete(channelId);
  tellCalls('channelGone', channelId);
  if (state.active === channelId) {
    state.active = null;
    if (isPhone()) {
      showList();
    } else {
      const next = sortedChannels()[0];
      if (next) selectChannel(next.id);
      else renderEmptyConversation();
    }
  }
  renderSidebar();
  if (message) toast(message);
}
