// What the status line says of an audio import: its length and rate, the earlier audio kept, and,
// for a file that decoded only in part, how much was read and that the rest could not be decoded.
import { formatDuration } from "./format.js";

// A length as precise as a short piece needs: "40 ms", "9.8 s", else as the lists give it.
export function lengthText(ms) {
  const n = Math.max(0, Math.round(Number(ms) || 0));
  if (n < 1000) return `${n} ms`;
  if (n < 59_950) return `${(n / 1000).toFixed(1)} s`;
  return formatDuration(n);
}

export function importSaid(name, report) {
  const kept = report.archived_previous ? `; the earlier audio was kept as ${report.archived_previous}` : "";
  const unread = Number(report.undecoded_ms) || 0;
  if (unread <= 0) return `Imported ${name}: ${formatDuration(report.duration_ms)} at ${report.sample_rate} Hz${kept}`;
  const whole = report.duration_ms + unread;
  return `Imported ${name} in part: ${lengthText(report.duration_ms)} of its ${lengthText(whole)} at ${report.sample_rate} Hz; the rest (${lengthText(unread)}) could not be decoded and was left out${kept}`;
}
