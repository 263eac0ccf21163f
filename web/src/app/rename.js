// Renaming a session: its display name is the "name" of its session.json, which the page rewrites
// in place (the library offers no command for it). The name is cleaned as the program cleans the
// name given at creation: control characters dropped, at most 200 characters, white space trimmed.

const WHITE_SPACE = "\\u0009-\\u000D\\u0020\\u0085\\u00A0\\u1680\\u2000-\\u200A\\u2028\\u2029\\u202F\\u205F\\u3000";
const TRIM = new RegExp(`^[${WHITE_SPACE}]+|[${WHITE_SPACE}]+$`, "g");
const CONTROL = /[\u0000-\u001F\u007F-\u009F]/g;

export function cleanSessionName(name) {
  const kept = [...String(name ?? "").replace(CONTROL, "")].slice(0, 200).join("");
  return kept.replace(TRIM, "");
}

// The text of session.json with only its "name" changed; every other key keeps its value and
// place. Written as the program writes it: two-space indentation, no line break at the end.
export function renamedRecord(text, name) {
  const record = JSON.parse(text);
  if (record === null || typeof record !== "object" || Array.isArray(record)) throw new Error("session.json does not hold a session record");
  record.name = cleanSessionName(name);
  return JSON.stringify(record, null, 2);
}
