// The keyboard: which key does what on which screen. Keys typed into a text field stay there, except
// Escape and the screen switches (Alt+1 … Alt+4).

export const SCREEN_KEYS = { 1: "library", 2: "search", 3: "transcription", 4: "settings" };

const SESSION_KEYS = {
  ArrowRight: "next-slide",
  PageDown: "next-slide",
  ArrowLeft: "previous-slide",
  PageUp: "previous-slide",
  Home: "first-slide",
  End: "last-slide",
  m: "marker",
  M: "quick-marker",
  h: "highlight-mode",
  n: "note-mode",
  r: "record",
  p: "pause",
  s: "stop-recording",
  " ": "play-pause",
  "[": "seek-back",
  "]": "seek-forward",
};

export function isEditable(target) {
  if (!target) return false;
  const tag = (target.tagName || "").toUpperCase();
  return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target.isContentEditable === true;
}

// `e` is a keyboard event (or its fields); `screen` the screen shown. Returns an action name or null.
export function actionFor(e, screen) {
  if (e.altKey && !e.ctrlKey && !e.metaKey && SCREEN_KEYS[e.key]) return `screen:${SCREEN_KEYS[e.key]}`;
  if (e.altKey && !e.ctrlKey && !e.metaKey && /^Digit[1-4]$/.test(e.code || "")) return `screen:${SCREEN_KEYS[e.code.slice(5)]}`;
  if (e.key === "Escape") return "escape";
  if (isEditable(e.target)) return null;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f") return "screen:search";
  if (e.ctrlKey || e.metaKey || e.altKey) return null;
  if (e.key === "/") return "screen:search";
  if (screen === "session") return SESSION_KEYS[e.key] ?? null;
  return null;
}

// The list shown on the session screen's help.
export const SESSION_HELP = [
  ["← →, PgUp PgDn", "previous / next slide"],
  ["R", "record, or resume a paused take"],
  ["P", "pause the take"],
  ["S", "stop the take"],
  ["M", "marker with a label and a note (Shift+M: marker at once)"],
  ["H", "draw a highlight on the slide"],
  ["N", "place a note on the slide"],
  ["Space", "play or pause the recording"],
  ["[ ]", "back / forward 5 seconds"],
  ["Esc", "cancel what is being drawn or typed"],
  ["Alt+1 … 4", "library, search, transcription, settings"],
];
