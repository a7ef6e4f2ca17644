// The unread and mention counts of channel records and where reading got
// to. Every change to a record's `unread`, `mentions`, `last_read_id`,
// `unreadThrough` and `mentionsThrough` is made here; the unread module
// decides when (arrivals, the read check, recounts), the others only report
// what happened.

// Every time the page replaces a channel record with a fresh one from the
// server, the mention count it keeps itself carries over, and so does where
// the "New" marker was put when the conversation was opened. The server's
// unread count holds every message up to the last one the record names, so
// a live arrival up to there is counted already (`unreadThrough`); the
// mentions counted by the last recount reach `mentionsThrough`.
export function decorate(channel, previous) {
  channel.mentions = previous && typeof previous.mentions === 'number' ? previous.mentions : 0;
  channel.unreadThrough = Number(channel.last_message_id) || 0;
  channel.mentionsThrough = previous ? Number(previous.mentionsThrough) || 0 : 0;
  if (previous && previous.unreadMarkerFrom !== undefined) channel.unreadMarkerFrom = previous.unreadMarkerFrom;
  return channel;
}

// One live message from someone else, with its id (0 when it has none yet)
// and whether it mentions me. The server's count already holds it when it is
// no newer than the record the server last gave; the last recount counted
// its mention when it is no newer than the page that recount read.
export function countArrivalOn(record, id, mention) {
  if (!id || id > (Number(record.unreadThrough) || 0)) record.unread = (Number(record.unread) || 0) + 1;
  if (mention && (!id || id > (Number(record.mentionsThrough) || 0))) record.mentions = (Number(record.mentions) || 0) + 1;
}

// A recount's result: `mentions` unread mentions, counted through the
// messages of `ids`.
export function recounted(record, mentions, ids) {
  record.mentions = mentions;
  for (const id of ids) {
    if (Number(id) > (Number(record.mentionsThrough) || 0)) record.mentionsThrough = Number(id);
  }
}

// I read up to `id` here (my own message sent, say): the read mark moves
// there unless it is further already.
export function readThrough(record, id) {
  record.last_read_id = Math.max(Number(record.last_read_id) || 0, Number(id) || 0);
}

// Everything up to `id` is read, here: nothing unread is left.
export function readAll(record, id = 0) {
  readThrough(record, id);
  record.unread = 0;
  record.mentions = 0;
}

// Another device of mine read up to `id`: the counts clear only when that
// reaches the conversation's last message.
export function readElsewhere(record, id) {
  readThrough(record, id);
  if ((Number(record.last_message_id) || 0) <= (Number(record.last_read_id) || 0)) {
    record.unread = 0;
    record.mentions = 0;
  }
}

// The conversation was opened: its mentions are seen.
export function mentionsSeen(record) {
  record.mentions = 0;
}
