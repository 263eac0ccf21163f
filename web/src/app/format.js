// How times, sizes, dates and failures are written on the page.

// An audio position: "m:ss" below an hour, "h:mm:ss" from an hour on.
export function formatClock(ms) {
  const total = Math.max(0, Math.floor((Number(ms) || 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = String(total % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${s}` : `${m}:${s}`;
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

// "Couldn't start recording: no default input device".
export function failure(what, e) {
  return `Couldn't ${what}: ${errorText(e)}`;
}
