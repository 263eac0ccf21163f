// The takes of a session as its log tells them. A new take replaces the session's audio.wav and
// starts again from 0:00: its first line is a "recording_start" or an "audio_import", both at
// position 0, written after the lines of the take before. What the log holds before its first
// such line belongs to the first take. The earlier takes' audio is kept beside audio.wav under
// archive names ("audio_<local time>.wav", "_1", "_2"… for a second one within the same second);
// an import names the archive it made, a recorded take does not, so the rest are matched to the
// takes in the order they were made, each by its length.

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const isCount = (v) => Number.isInteger(v) && v >= 0;
const RECORDER_ENDS = new Set(["recording_stop", "recording_pause", "recording_resume"]);

// How far an archived file's length may lie from what the log says of its take: the stop measures
// the take a moment before the file is closed, so a little more audio may follow.
const SHORTER_MS = 100;
const LONGER_MS = 2000;

// The takes in log order: lines `from` to `to` (not included) of `events`, how the take began
// ("recording", "import" or null for a log without either), the import's file name and the archive
// it named, and its length as the log tells it (`loggedMs`, null when no line says where it ended:
// a take cut off by a crash; `ended` whether one does).
export function splitTakes(events) {
  const takes = [];
  let current = null;
  // What the take's first line says of it.
  const beginning = (begins, line) => ({
    begins,
    source: begins === "import" && typeof line.source === "string" ? line.source : "",
    archivedPrevious: begins === "import" ? (typeof line.archived_previous === "string" ? line.archived_previous : null) : undefined,
    loggedMs: begins === "import" ? (isCount(line.duration_ms) ? line.duration_ms : 0) : null,
    ended: begins === "import",
  });
  const open = (from, begins, line) => {
    if (current) current.to = from;
    current = { index: takes.length, from, to: events.length, ...beginning(begins, line) };
    takes.push(current);
  };
  events.forEach((e, i) => {
    if (!isObject(e)) return;
    const begins = e.t === "recording_start" ? "recording" : e.t === "audio_import" ? "import" : null;
    if (begins) {
      // The lines before the log's first take belong to it.
      if (current && !current.begins) Object.assign(current, beginning(begins, e));
      else open(i, begins, e);
      return;
    }
    if (!current) open(0, null, {});
    if (RECORDER_ENDS.has(e.t) && isCount(e.timestamp_ms)) {
      current.loggedMs = Math.max(current.loggedMs ?? 0, e.timestamp_ms);
      if (e.t === "recording_stop") current.ended = true;
      // A take continued after its stop runs on until the next stop.
      else if (e.t === "recording_resume") current.ended = false;
    }
  });
  if (!current) open(0, null, {});
  return takes;
}

const ARCHIVE_NAME = /^audio_(\d{8}_\d{6})(?:_(\d+))?\.wav$/;

// Whether a file name is one the recorder or the import gives an archived take.
export const isArchiveName = (name) => ARCHIVE_NAME.test(String(name));

// Archive names in the order they were made: by their time, then by the number after it.
export function archiveOrder(a, b) {
  const [, ta, na = "0"] = ARCHIVE_NAME.exec(a);
  const [, tb, nb = "0"] = ARCHIVE_NAME.exec(b);
  return ta < tb ? -1 : ta > tb ? 1 : Number(na) - Number(nb);
}

// Whether an archived file of `ms` can be the audio of `take`.
function fits(take, ms) {
  if (!isCount(ms)) return false;
  if (!take.ended || take.loggedMs == null) return ms + SHORTER_MS >= (take.loggedMs ?? 0);
  return ms + SHORTER_MS >= take.loggedMs && ms <= take.loggedMs + LONGER_MS;
}

// The file of each take: the current one's is `currentFile`; an earlier one's is the archive that
// holds its audio, or null when the session folder has none (a take without audio, or an archive
// moved away). `archives` are the folder's archived files ({ name, durationMs }).
export function takeFiles(takes, archives, currentFile = "audio.wav") {
  const sorted = archives
    .filter((a) => isArchiveName(a.name))
    .sort((a, b) => archiveOrder(a.name, b.name));
  const position = new Map(sorted.map((a, i) => [a.name, i]));
  const files = takes.map(() => null);
  const named = takes.map(() => false);
  // An import names the archive it made of the take before it.
  for (let k = 1; k < takes.length; k++) {
    if (takes[k].begins !== "import") continue;
    named[k - 1] = true;
    const name = takes[k].archivedPrevious;
    if (name && position.has(name)) files[k - 1] = name;
  }
  // The others each take the first archive after the one before that fits their length, and
  // before the next one an import named.
  let after = -1;
  for (let k = 0; k < takes.length - 1; k++) {
    if (named[k]) {
      if (files[k]) after = position.get(files[k]);
      continue;
    }
    let limit = sorted.length;
    for (let j = k + 1; j < takes.length - 1; j++) {
      if (named[j] && files[j]) {
        limit = position.get(files[j]);
        break;
      }
    }
    for (let i = after + 1; i < limit; i++) {
      if (fits(takes[k], sorted[i].durationMs)) {
        files[k] = sorted[i].name;
        after = i;
        break;
      }
    }
  }
  if (takes.length) files[takes.length - 1] = currentFile;
  return files;
}

// The session's takes with their files and lengths: what the page shows of them. `lengthMs` is the
// file's when it is known, else the log's.
export function sessionTakes(events, archives = [], currentFile = "audio.wav", currentMs = null) {
  const takes = splitTakes(events);
  const files = takeFiles(takes, archives, currentFile);
  const lengths = new Map(archives.map((a) => [a.name, a.durationMs]));
  const last = takes.length - 1;
  return takes.map((t, k) => {
    const fileMs = k === last ? currentMs : files[k] ? lengths.get(files[k]) : null;
    return { ...t, file: files[k], current: k === last, lengthMs: isCount(fileMs) ? fileMs : (t.loggedMs ?? 0) };
  });
}

// The takes of the open session (its record in the page's state), worked out again only when what
// they are made of changes.
let memo = { key: null, takes: [] };
export function takesOf(session) {
  const currentMs = session.audio?.exists ? session.audio.duration_ms : null;
  const file = session.meta.audio_file || "audio.wav";
  const key = [session.events, session.archives ?? [], file, currentMs];
  if (memo.key && key.every((v, i) => v === memo.key[i])) return memo.takes;
  memo = { key, takes: sessionTakes(session.events, session.archives ?? [], file, currentMs) };
  return memo.takes;
}

// The take the session screen shows: the earlier one the student chose, else the current one.
export function shownTakeOf(session) {
  if (!session) return null;
  const takes = takesOf(session);
  const chosen = session.take != null ? takes[session.take] : null;
  return (chosen && !chosen.current ? chosen : takes[takes.length - 1]) ?? null;
}

// "Take 2", or "Take 2 (imported lecture.mp3)".
export function takeName(take) {
  const n = `Take ${take.index + 1}`;
  return take.begins === "import" && take.source ? `${n} (imported ${take.source})` : n;
}

const textOf = (v) => (typeof v === "string" ? v.trim() : "");

// Which take holds the passage a search hit points to: the index of the take whose lines hold it
// (the current take when it does, else the last that does), or null when none does (a slide's text,
// a passage written since).
export function takeOfHit(takes, events, live, hit) {
  if (!hit || takes.length < 2 || !isCount(hit.timestamp_ms)) return null;
  const at = hit.timestamp_ms;
  const text = textOf(hit.text);
  const lines = [];
  if (hit.source === "transcript" || hit.source === "marker") {
    events.forEach((e, i) => {
      if (!isObject(e) || e.t !== hit.source || e.timestamp_ms !== at) return;
      const same = hit.source === "transcript" ? textOf(e.text) === text : textOf(e.note) === text && (hit.marker == null || textOf(e.marker) === textOf(hit.marker));
      if (same) lines.push(i);
    });
  } else if (hit.source === "highlight" || hit.source === "note") {
    const kind = hit.source === "highlight" ? "highlight" : "text";
    for (const a of live) if (a.kind === kind && a.time === at && textOf(a.content) === text) lines.push(a.line);
  }
  if (lines.length === 0) return null;
  const holding = new Set(lines.map((i) => takes.findIndex((t) => i >= t.from && i < t.to)).filter((k) => k >= 0));
  if (holding.size === 0) return null;
  return Math.max(...holding);
}

const TAKE_BEGINS = new Set(["recording_start", "audio_import"]);
const wholeOrNull = (v) => (isCount(v) ? v : null);

// Which take each line of a log belongs to, as every reader of the log tells it: the take it
// stands in, except a transcript line naming a take of the log ("take", from 1), which belongs to
// that one (a take transcribed after a later one was made). Of one take's transcript lines only
// those of its last transcription are current, the run ("run") of its last transcript line; lines
// without a run count as one run together, so a log from before runs were numbered reads as it
// always did. `take[i]` is the take of line i (from 1), `replaced[i]` whether it is a transcript
// line a later transcription of its take replaced.
export function logTakes(events) {
  const take = [];
  const own = [];
  let begun = 0;
  events.forEach((e, i) => {
    if (isObject(e) && TAKE_BEGINS.has(e.t)) begun++;
    own[i] = take[i] = Math.max(begun, 1);
  });
  const count = Math.max(begun, 1);
  const lastRun = new Map();
  events.forEach((e, i) => {
    if (!isObject(e) || e.t !== "transcript") return;
    if (isCount(e.take) && e.take >= 1 && e.take <= count) take[i] = e.take;
    lastRun.set(take[i], wholeOrNull(e.run));
  });
  const replaced = events.map((e, i) => isObject(e) && e.t === "transcript" && lastRun.get(take[i]) !== wholeOrNull(e.run));
  return { count, take, own, replaced };
}

// The log as the page reads it: each transcript line in the lines of the take it belongs to (after
// that take's own lines), and none that a later transcription replaced. Every other line keeps its
// place and order, so the takes' ranges (splitTakes) hold their own lines.
export function placeTranscripts(events) {
  if (!Array.isArray(events)) return events;
  const { take, own, replaced } = logTakes(events);
  if (!replaced.some(Boolean) && take.every((k, i) => k === own[i])) return events;
  // The lines that go elsewhere, by the take they go to, in log order.
  const moved = new Map();
  events.forEach((e, i) => {
    if (replaced[i] || take[i] === own[i]) return;
    if (!moved.has(take[i])) moved.set(take[i], []);
    moved.get(take[i]).push(e);
  });
  const out = [];
  const flush = (k) => {
    for (const e of moved.get(k) ?? []) out.push(e);
    moved.delete(k);
  };
  let begun = 0;
  events.forEach((e, i) => {
    if (replaced[i]) return;
    if (isObject(e) && TAKE_BEGINS.has(e.t)) {
      begun++;
      // The line that begins take `begun` ends the take before it.
      if (begun >= 2) flush(begun - 1);
    }
    if (take[i] === own[i]) out.push(e);
  });
  for (const k of [...moved.keys()].sort((a, b) => a - b)) flush(k);
  return out;
}

// Whether the take's lines hold a transcript (of the log as placeTranscripts gives it).
export function takeHasTranscript(events, take) {
  if (!take) return false;
  for (let i = take.from; i < take.to; i++) {
    const e = events[i];
    if (isObject(e) && e.t === "transcript" && typeof e.text === "string" && e.text.trim()) return true;
  }
  return false;
}
