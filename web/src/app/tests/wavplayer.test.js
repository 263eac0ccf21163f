// The recording's player against a stand-in file and a stand-in audio clock: it reads the header
// once, then only the ranges about to play, queues them back to back, and keeps to the position it
// is given when paused, seeking or at the end.
import { describe, expect, it } from "vitest";
import { createWavPlayer } from "../wavplayer.js";

const RATE = 1000; // frames a second: small numbers for the ranges
const OFFSET = 44;

// A 16-bit stereo file of `seconds`, whose left samples count the frames and whose right ones are
// their negation.
function stereoFile(seconds) {
  const frames = seconds * RATE;
  const bytes = new Uint8Array(OFFSET + frames * 4);
  const view = new DataView(bytes.buffer);
  for (let i = 0; i < frames; i++) {
    view.setInt16(OFFSET + i * 4, i % 30000, true);
    view.setInt16(OFFSET + i * 4 + 2, -(i % 30000), true);
  }
  const ranges = [];
  return {
    ranges,
    files: {
      wavInfo: async () => ({ channels: 2, sampleRate: RATE, bitsPerSample: 16, dataOffset: OFFSET, dataBytes: frames * 4, durationMs: seconds * 1000 }),
      range: async (_path, from, to) => {
        ranges.push([from, to]);
        return bytes.slice(from, to + 1);
      },
    },
  };
}

function fakeClock() {
  const started = [];
  const ctx = {
    currentTime: 0,
    destination: {},
    resume: async () => {},
    close: async () => {},
    createBuffer: (channels, length, rate) => {
      const data = Array.from({ length: channels }, () => new Float32Array(length));
      return { length, sampleRate: rate, numberOfChannels: channels, getChannelData: (c) => data[c] };
    },
    createBufferSource: () => {
      const s = { buffer: null, stopped: false, connect() {}, start: (t) => started.push({ at: t, source: s }), stop: () => (s.stopped = true) };
      return s;
    },
  };
  return { ctx, started };
}

// A player of a file of `seconds`; `tick()` runs what its timer runs (topping up the queue).
async function player(seconds) {
  const file = stereoFile(seconds);
  const clock = fakeClock();
  let timer = () => {};
  const p = createWavPlayer({
    path: "/lib/a/b/audio.wav",
    files: file.files,
    context: () => clock.ctx,
    setTimer: (fn) => {
      timer = fn;
      return 1;
    },
    clearTimer: () => {},
  });
  const tick = async () => {
    timer();
    await settle();
  };
  return { p, tick, ...file, ...clock };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the recording's player", () => {
  it("reads only the ranges about to play, decoded and queued back to back", async () => {
    const { p, ranges, started, ctx } = await player(60);
    await p.play();
    await settle();
    // Four seconds ahead, two seconds a range: exactly the bytes of frames 0..3999.
    expect(ranges).toEqual([
      [OFFSET, OFFSET + 2000 * 4 - 1],
      [OFFSET + 2000 * 4, OFFSET + 4000 * 4 - 1],
    ]);
    expect(started.map((s) => s.at)).toEqual([0.05, 2.05]);
    const first = started[0].source.buffer;
    expect(first.getChannelData(0)[1234]).toBeCloseTo(1234 / 32768, 6);
    expect(first.getChannelData(1)[1234]).toBeCloseTo(-1234 / 32768, 6);
    expect(p.currentTime).toBe(0);
    ctx.currentTime = 1.05;
    expect(p.currentTime).toBeCloseTo(1, 6);
    expect(p.paused).toBe(false);
    expect(p.duration).toBe(60);
  });

  it("pauses where it stands, seeks to the exact frame, and holds only a few pieces at a time", async () => {
    const { p, ranges, started, ctx } = await player(60);
    await p.play();
    await settle();
    ctx.currentTime = 3.05;
    p.pause();
    expect(p.currentTime).toBeCloseTo(3, 6);
    expect(started.every((s) => s.source.stopped)).toBe(true);
    ctx.currentTime = 20;
    expect(p.currentTime).toBeCloseTo(3, 6);
    ranges.length = 0;
    p.currentTime = 30.5;
    await p.play();
    await settle();
    expect(ranges[0][0]).toBe(OFFSET + 30500 * 4);
    expect(ranges.length).toBe(2);
    // A seek while playing starts again from there, dropping what was queued.
    const queued = started.length;
    p.currentTime = 50;
    await settle();
    expect(started.slice(0, queued).every((s) => s.source.stopped)).toBe(true);
    expect(ranges.at(-2)[0]).toBe(OFFSET + 50000 * 4);
    expect(p.queued).toBeLessThanOrEqual(3);
  });

  it("tops the queue up as it plays, stops at the end of the file and plays again from its start", async () => {
    const { p, ranges, ctx, tick } = await player(9);
    await p.play();
    await settle();
    expect(ranges).toHaveLength(2);
    ctx.currentTime = 2.5;
    await tick();
    expect(ranges).toHaveLength(4);
    expect(ranges.at(-1)).toEqual([OFFSET + 6000 * 4, OFFSET + 8000 * 4 - 1]);
    ctx.currentTime = 6;
    await tick();
    expect(ranges.at(-1)).toEqual([OFFSET + 8000 * 4, OFFSET + 9000 * 4 - 1]);
    ctx.currentTime = 9.1;
    await tick();
    expect(p.paused).toBe(true);
    expect(p.currentTime).toBe(9);
    await p.play();
    await settle();
    expect(p.currentTime).toBe(0);
    expect(ranges.at(-2)[0]).toBe(OFFSET);
  });

  it("sounds on the context started in the student's action, shared by the players and left open", async () => {
    // The web view's context: started only by a resume asked for during a click or key.
    const clock = fakeClock();
    let acting = false;
    let running = false;
    let closes = 0;
    const waiting = [];
    clock.ctx.resume = () => {
      if (acting) running = true;
      return running ? Promise.resolve() : new Promise((r) => waiting.push(r));
    };
    clock.ctx.close = async () => closes++;
    const file = stereoFile(10);
    const context = () => clock.ctx;
    let read = null;
    const held = { ...file.files, wavInfo: () => new Promise((r) => (read = () => r(file.files.wavInfo()))) };
    // The click comes before the first player has read its header, which it never does: the screen
    // let it go for another.
    const first = createWavPlayer({ path: "/a.wav", files: held, context });
    acting = true;
    first.prime();
    acting = false;
    const late = first.play();
    first.close();
    read();
    await late;
    const second = createWavPlayer({ path: "/b.wav", files: file.files, context });
    await second.play();
    await settle();
    expect(first.paused).toBe(true);
    expect(second.paused).toBe(false);
    expect(clock.started.length).toBeGreaterThan(0);
    expect(file.ranges[0][0]).toBe(OFFSET);
    second.close();
    expect({ closes, waiting: waiting.length }).toEqual({ closes: 0, waiting: 0 });
  });

  it("says in words what it cannot play", async () => {
    for (const [info, words] of [
      [null, "the recording is not a WAV file this page can read"],
      [{ channels: 1, sampleRate: 8000, bitsPerSample: 24, dataOffset: 44, dataBytes: 300, durationMs: 12 }, "the recording has 24-bit samples; this page plays 16-bit ones"],
    ]) {
      const p = createWavPlayer({ path: "/x.wav", files: { wavInfo: async () => info, range: async () => new Uint8Array() }, context: () => fakeClock().ctx });
      await expect(p.play()).rejects.toThrow(words);
      expect(p.error).toBe(words);
      expect(p.readyState).toBe(0);
    }
  });
});
