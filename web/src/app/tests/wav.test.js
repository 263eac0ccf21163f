import { describe, expect, it } from "vitest";
import { parseWavHeader } from "../wav.js";

// A WAV header with optional chunks before "data"; `dataBytes` is what the header announces.
function wav({ channels = 1, rate = 16000, bits = 16, dataBytes = 32000, before = [] } = {}) {
  const chunks = [];
  const fmt = new DataView(new ArrayBuffer(24));
  [..."fmt "].forEach((c, i) => fmt.setUint8(i, c.charCodeAt(0)));
  fmt.setUint32(4, 16, true);
  fmt.setUint16(8, 1, true);
  fmt.setUint16(10, channels, true);
  fmt.setUint32(12, rate, true);
  fmt.setUint32(16, rate * channels * (bits / 8), true);
  fmt.setUint16(20, channels * (bits / 8), true);
  fmt.setUint16(22, bits, true);
  chunks.push(new Uint8Array(fmt.buffer));
  for (const [id, size] of before) {
    const c = new DataView(new ArrayBuffer(8 + size + (size % 2)));
    [...id].forEach((ch, i) => c.setUint8(i, ch.charCodeAt(0)));
    c.setUint32(4, size, true);
    chunks.push(new Uint8Array(c.buffer));
  }
  const data = new DataView(new ArrayBuffer(8));
  [..."data"].forEach((c, i) => data.setUint8(i, c.charCodeAt(0)));
  data.setUint32(4, dataBytes, true);
  chunks.push(new Uint8Array(data.buffer));
  const body = chunks.reduce((n, c) => n + c.length, 0);
  const out = new Uint8Array(12 + body);
  const v = new DataView(out.buffer);
  [..."RIFF"].forEach((c, i) => v.setUint8(i, c.charCodeAt(0)));
  v.setUint32(4, 4 + body + dataBytes, true);
  [..."WAVE"].forEach((c, i) => v.setUint8(8 + i, c.charCodeAt(0)));
  let at = 12;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

describe("WAV length", () => {
  it.each([
    ["mono 16 kHz, one second", { dataBytes: 32000 }, 1000],
    ["stereo 48 kHz, half a second", { channels: 2, rate: 48000, dataBytes: 96000 }, 500],
    ["a chunk of its own before the data", { dataBytes: 16000, before: [["LIST", 26]] }, 500],
    ["an odd-sized chunk is padded", { dataBytes: 16000, before: [["junk", 3]] }, 500],
    ["a header without samples", { dataBytes: 0 }, 0],
  ])("%s", (_, spec, ms) => {
    expect(parseWavHeader(wav(spec)).durationMs).toBe(ms);
  });

  it("a take cut between two flushes counts what the file holds, not what the header announces", () => {
    const header = wav({ dataBytes: 320000 });
    expect(parseWavHeader(header, header.length + 16000).durationMs).toBe(500);
    expect(parseWavHeader(header).durationMs).toBe(10000);
  });

  it("a rate or channel count of 0 gives a length, not a division by zero", () => {
    const r = parseWavHeader(wav({ rate: 0, channels: 0, dataBytes: 4 }));
    expect(Number.isFinite(r.durationMs)).toBe(true);
  });

  it("what is not a WAV file gives nothing", () => {
    expect(parseWavHeader(new TextEncoder().encode("RIFF....AVI LIST"))).toBeNull();
    expect(parseWavHeader(new Uint8Array(4))).toBeNull();
    expect(parseWavHeader(wav().subarray(0, 30))).toBeNull();
  });
});
