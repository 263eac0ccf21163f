import { describe, expect, it } from "vitest";
import { INDEX, TRANSCRIPTION, applyEvent, downloadId, finishJob, jobLine, startJob } from "../jobs.js";

describe("progress events fold into their jobs", () => {
  it("transcription: progress, then done; a late event does not revive a stopped or failed job", () => {
    let jobs = startJob({}, TRANSCRIPTION, { kind: TRANSCRIPTION, title: "Transcribing Week 1", unit: "ms" });
    jobs = applyEvent(jobs, "whisper-transcribe-progress", { current_ms: 30000, done: false, total_ms: 120000 });
    expect(jobs[TRANSCRIPTION]).toMatchObject({ state: "running", done: 30000, total: 120000, title: "Transcribing Week 1" });
    expect(jobLine(jobs[TRANSCRIPTION])).toBe("Transcribing Week 1 — 0:30 of 2:00 — 25 %");
    expect(applyEvent(jobs, "whisper-transcribe-progress", { current_ms: 120000, done: true, total_ms: 120000 })[TRANSCRIPTION].state).toBe("done");
    const stopped = finishJob(jobs, TRANSCRIPTION, "stopped");
    expect(applyEvent(stopped, "whisper-transcribe-progress", { current_ms: 60000, done: true, total_ms: 120000 })[TRANSCRIPTION].state).toBe("stopped");
    const failed = applyEvent(jobs, "whisper-transcribe-error", { message: "opening audio.wav" });
    expect(jobLine(failed[TRANSCRIPTION])).toBe("Transcribing Week 1 — failed: opening audio.wav");
    expect(applyEvent(failed, "whisper-transcribe-progress", { current_ms: 1, done: false, total_ms: 2 })[TRANSCRIPTION].state).toBe("failed");
  });

  it("a job started before the page was opened gets a record from its first event", () => {
    const jobs = applyEvent({}, "whisper-download-progress", { done: false, downloaded: 1_000_000, model: "ggml-base.en.bin", total: 0 });
    expect(jobs[downloadId("ggml-base.en.bin")]).toMatchObject({ kind: "download", state: "running", done: 1_000_000, total: 0 });
    expect(jobLine(jobs[downloadId("ggml-base.en.bin")])).toBe("Downloading ggml-base.en.bin — 1.0 MB");
    const done = applyEvent(jobs, "whisper-download-progress", { done: true, downloaded: 2e6, model: "ggml-base.en.bin", total: 2e6 });
    expect(done[downloadId("ggml-base.en.bin")].state).toBe("done");
  });

  it("the index build: sessions done of the total, the session being read, done at the last label", () => {
    let jobs = applyEvent({}, "index-build-progress", { done: 0, label: "starting", total: 4 });
    expect(jobLine(jobs[INDEX])).toBe("Building the search index — 0 of 4 sessions — 0 %");
    jobs = applyEvent(jobs, "index-build-progress", { done: 1, label: "Physics_2025-03-03_090507", total: 4 });
    // The lecture's name, never its folder's.
    const names = { Physics: { "Physics_2025-03-03_090507": "Waves" }, Chemistry: {} };
    expect(jobLine(jobs[INDEX], names)).toBe("Building the search index — 1 of 4 sessions — 25 % — Waves");
    expect(jobLine(jobs[INDEX], { Physics: {} })).toBe("Building the search index — 1 of 4 sessions — 25 %");
    expect(applyEvent(jobs, "index-build-progress", { done: 4, label: "done", total: 4 })[INDEX].state).toBe("done");
  });

  it("events of other names leave the jobs as they are", () => {
    const jobs = { x: { id: "x" } };
    expect(applyEvent(jobs, "clerk_token_request", 3)).toBe(jobs);
  });
});
