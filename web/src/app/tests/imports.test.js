import { describe, expect, it } from "vitest";
import { importSaid, lengthText } from "../imports.js";

describe("what an audio import says", () => {
  it("a file read whole: its length and rate, and the earlier audio kept", () => {
    expect(importSaid("lecture.mp3", { duration_ms: 65000, sample_rate: 44100, archived_previous: null, undecoded_ms: 0 })).toBe("Imported lecture.mp3: 1 min 05 s at 44100 Hz");
    // A core of before the partial reads said nothing of them.
    expect(importSaid("a.wav", { duration_ms: 2000, sample_rate: 8000, archived_previous: "audio_20250304_091500.wav" })).toBe(
      "Imported a.wav: 2 s at 8000 Hz; the earlier audio was kept as audio_20250304_091500.wav",
    );
  });

  it("a file read in part: how much was read of how much, and that the rest could not be decoded", () => {
    const said = importSaid("damaged.mp3", { duration_ms: 8200, sample_rate: 44100, archived_previous: "audio_1.wav", undecoded_ms: 1600 });
    expect(said).toBe("Imported damaged.mp3 in part: 8.2 s of its 9.8 s at 44100 Hz; the rest (1.6 s) could not be decoded and was left out; the earlier audio was kept as audio_1.wav");
    expect(said).not.toMatch(/: 0 s/);
  });

  it("short lengths keep their figures", () => {
    expect([0, 40, 999, 1000, 9840, 59_999, 65_000].map(lengthText)).toEqual(["0 ms", "40 ms", "999 ms", "1.0 s", "9.8 s", "59 s", "1 min 05 s"]);
  });
});
