// Long work and its progress: transcription, model downloads, the index build, audio imports, the
// slide-text backfill and OCR. The native side reports through events; this folds each event into
// the job it belongs to. Jobs are plain records keyed by id, replaced on every change.

import { counted, formatBytes, formatClock, percent } from "./format.js";

export const TRANSCRIPTION = "transcription";
export const INDEX = "index";
export const downloadId = (model) => `download:${model}`;

export function startJob(jobs, id, fields) {
  return { ...jobs, [id]: { id, state: "running", done: 0, total: 0, message: "", started: Date.now(), ...fields } };
}

export function updateJob(jobs, id, fields) {
  const job = jobs[id];
  if (!job) return jobs;
  return { ...jobs, [id]: { ...job, ...fields } };
}

// state: "done", "failed" or "stopped".
export const finishJob = (jobs, id, state, message = "") => updateJob(jobs, id, { state, message });

export const isRunning = (job) => !!job && job.state === "running";

// Folds one event of the native side into the jobs. Unknown events leave them unchanged.
export function applyEvent(jobs, name, payload) {
  const p = payload && typeof payload === "object" ? payload : {};
  switch (name) {
    case "whisper-transcribe-progress": {
      const base = jobs[TRANSCRIPTION] || { id: TRANSCRIPTION, kind: TRANSCRIPTION, title: "Transcription" };
      return {
        ...jobs,
        [TRANSCRIPTION]: {
          ...base,
          unit: "ms",
          done: Number(p.current_ms) || 0,
          total: Number(p.total_ms) || 0,
          // A stopped job ends with its last progress; a failed one keeps its error.
          state: base.state === "failed" || base.state === "stopped" ? base.state : p.done ? "done" : "running",
        },
      };
    }
    case "whisper-transcribe-error": {
      const base = jobs[TRANSCRIPTION] || { id: TRANSCRIPTION, kind: TRANSCRIPTION, title: "Transcription", done: 0, total: 0 };
      return { ...jobs, [TRANSCRIPTION]: { ...base, state: "failed", message: String(p.message ?? "transcription failed") } };
    }
    case "whisper-download-progress": {
      const model = String(p.model ?? "");
      const id = downloadId(model);
      const base = jobs[id] || { id, kind: "download", title: `Downloading ${model}`, model };
      return {
        ...jobs,
        [id]: {
          ...base,
          unit: "bytes",
          done: Number(p.downloaded) || 0,
          total: Number(p.total) || 0,
          state: base.state === "failed" ? "failed" : p.done ? "done" : "running",
        },
      };
    }
    case "index-build-progress": {
      const base = jobs[INDEX] || { id: INDEX, kind: INDEX, title: "Building the search index" };
      const label = String(p.label ?? "");
      return {
        ...jobs,
        [INDEX]: {
          ...base,
          unit: "sessions",
          done: Number(p.done) || 0,
          total: Number(p.total) || 0,
          label,
          state: base.state === "failed" ? "failed" : label === "done" ? "done" : "running",
        },
      };
    }
    default:
      return jobs;
  }
}

// The lecture's name of a session folder, from `names` (course → folder → name); null when unknown.
function lectureName(names, folder) {
  for (const course of Object.values(names || {})) if (course && Object.hasOwn(course, folder)) return course[folder];
  return null;
}

// One line for the status bar and the job panels; the index build names the lecture it reads
// when `names` (the search's course → folder → name) knows it.
export function jobLine(job, names = {}) {
  const pct = percent(job.done, job.total);
  let amount = "";
  if (job.unit === "ms") amount = job.total > 0 ? `${formatClock(job.done)} of ${formatClock(job.total)}` : "";
  else if (job.unit === "bytes")
    amount = job.total > 0 ? `${formatBytes(job.done)} of ${formatBytes(job.total)}` : job.done > 0 ? formatBytes(job.done) : "";
  else if (job.unit === "sessions") amount = job.total > 0 ? `${job.done} of ${counted(job.total, "session")}` : "";
  else if (job.unit === "pages") amount = job.total > 0 ? `${job.done} of ${counted(job.total, "page")}` : "";
  const parts = [job.title];
  if (job.state === "running") {
    if (amount) parts.push(amount);
    if (pct != null) parts.push(`${pct} %`);
    if (job.unit === "sessions" && job.label && job.label !== "starting" && job.label !== "done") {
      const name = lectureName(names, job.label);
      if (name) parts.push(name);
    }
  } else if (job.state === "done") {
    parts.push(amount ? `finished (${amount})` : "finished");
  } else if (job.state === "stopped") {
    parts.push("stopped");
  } else if (job.state === "failed") {
    parts.push(`failed: ${job.message}`);
  }
  return parts.join(" — ");
}
