// How times, sizes, dates and failures are written on the page.

// An audio position: "m:ss" below an hour, "h:mm:ss" from an hour on.
export function formatClock(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
}

// A take's length on its button: as formatClock, but a take shorter than a second (a false start)
// in tenths, "0.4 s", so that it does not read as empty.
export function formatTakeLength(ms) {
  const n = Number(ms) || 0;
  if (n > 0 && n < 1000) return `${Math.max(1, Math.floor(n / 100)) / 10} s`;
  return formatClock(n);
}

// A length for lists: "1 h 02 min", "4 min 05 s", "12 s"; null or negative gives "".
export function formatDuration(ms) {
  if (ms == null || !(ms >= 0)) return "";
  const total = Math.floor(ms / 1000);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h} h ${String(m).padStart(2, "0")} min`;
  if (m > 0) return `${m} min ${String(s).padStart(2, "0")} s`;
  return `${s} s`;
}

// "1 document", "2 documents": a count with its noun in the right number.
export function counted(n, one, many = `${one}s`) {
  return `${n} ${n === 1 ? one : many}`;
}

// Two messages as one: the first ends with one full stop, whether or not it had its own.
export function joinSentences(first, second) {
  const head = String(first).trim().replace(/[.\s]+$/, "");
  return second ? `${head}. ${second}` : `${head}.`;
}

const OFFICE = /\.(pptx?|odp|key)$/i;

// What importing these documents does, in words: an office file is converted to PDF first.
export function importWork(paths) {
  const names = paths.map((p) => String(p).split("/").pop());
  const converted = names.filter((n) => OFFICE.test(n)).length;
  if (names.length === 1)
    return converted ? `Converting “${names[0]}” to PDF with LibreOffice and importing it` : `Importing “${names[0]}”`;
  const conversion = converted ? ` (${counted(converted, "deck")} converted to PDF with LibreOffice first)` : "";
  return `Importing ${counted(names.length, "document")}${conversion}`;
}

const UNITS = ["bytes", "KB", "MB", "GB", "TB"];

export function formatBytes(n) {
  let v = Math.max(0, Number(n) || 0);
  let u = 0;
  while (v >= 1000 && u < UNITS.length - 1) {
    v /= 1000;
    u++;
  }
  if (u === 0) return `${v} ${v === 1 ? "byte" : "bytes"}`;
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${UNITS[u]}`;
}

// Whole percent of done out of total, held within 0..100; null when the total is unknown.
export function percent(done, total) {
  if (!(total > 0)) return null;
  return Math.min(100, Math.max(0, Math.floor((done / total) * 100)));
}

// "2025-03-04 09:05": the date and the wall-clock time the session record was written with.
export function sessionWhen(meta) {
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}):(\d{2})/.exec(meta?.created_at || "");
  if (m) return `${m[1]} ${m[2]}:${m[3]}`;
  return meta?.date || "";
}

export function sessionTitle(meta) {
  if (!meta) return "";
  return meta.name ? meta.name : `Lecture of ${sessionWhen(meta)}`;
}

// A command rejects with its message string; the page shows it as it stands. Anything else (a
// script error, a refusal of the shell) is turned into words too, never dropped.
export function errorText(e) {
  if (typeof e === "string") return e || "unknown error";
  if (e instanceof Error) return e.message || e.name;
  if (e && typeof e.message === "string") return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

// What the operating system's error texts mean, said the way a user says it.
const OS_ERRORS = {
  1: "Marrowby is not allowed to do that",
  2: "it is not there (it may have been moved or deleted)",
  5: "the disk reported an error",
  13: "Marrowby is not allowed to use it",
  17: "something of that name is there already",
  20: "a file stands where a folder should be",
  21: "it is a folder, not a file",
  28: "the disk is full",
  30: "the disk can only be read",
  36: "the name is too long",
  39: "the folder is not empty",
};

// A message of the program or of the window, in words: operating-system error numbers, the web
// view's "Load failed", the query parser's texts and the openers' exit statuses are said plainly;
// everything else stands as it is.
export function inWords(text) {
  let t = String(text);
  t = t.replace(/^parse query: /, "");
  if (/^Syntax Error: /.test(t)) return "the search text could not be understood";
  if (/^Field does not exist: /.test(t)) return "the search text names a field the library does not have";
  if (/^index not built\b/.test(t)) return "the search index has not been built yet";
  const opener = /^(reveal|open): (\S+) ended with (.+)$/.exec(t);
  if (opener) {
    const what = opener[1] === "reveal" ? "no file manager on this computer showed it" : "no web browser on this computer opened it";
    return `${what} (${opener[2]} ended with ${opener[3]})`;
  }
  t = t.replace(/^(reveal|open): /, "");
  if (t === "Load failed" || /^Load failed\b/.test(t) || t === "Failed to fetch")
    return "the file could not be read (it may have been moved or deleted)";
  t = t.replace(/^canonicalize root: /, "the library folder: ").replace(/^canonicalize /, "");
  // "File exists (os error 17)", also after a path: the system's words, then their number.
  t = t.replace(/\s*[^:;()]*\(os error (\d+)\)/g, (whole, code) => {
    const said = OS_ERRORS[Number(code)];
    const lead = /^\s/.test(whole) ? " " : "";
    return said ? lead + said : whole.replace(/ \(os error \d+\)/, "");
  });
  return t;
}

// "Couldn't start recording: no default input device".
export function failure(what, e) {
  return `Couldn't ${what}: ${inWords(errorText(e))}`;
}
