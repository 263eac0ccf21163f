import { describe, expect, it } from "vitest";
import { createFiles } from "../files.js";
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

describe("a file's size as the asset protocol answers a range", () => {
  // The protocol over files held in memory: a range answered with 206 and its Content-Range, or,
  // with `ranges: false`, the whole file with its Content-Length as a server that ignores ranges.
  function served(held, { ranges = true } = {}) {
    return createFiles(
      (path) => path,
      async (path, init = {}) => {
        const bytes = held[path];
        if (!bytes) return new Response(null, { status: 404 });
        const m = /^bytes=(\d+)-(\d+)$/.exec(init.headers?.Range ?? "");
        if (!ranges || !m) return new Response(bytes, { status: 200, headers: { "content-length": String(bytes.length) } });
        const from = Number(m[1]);
        const to = Math.min(Number(m[2]), bytes.length - 1);
        return new Response(bytes.slice(from, to + 1), { status: 206, headers: { "content-range": `bytes ${from}-${to}/${bytes.length}` } });
      },
    );
  }
  // A take cut short: the header announces 2 s, the file holds 0.5 s of samples.
  const cut = new Uint8Array(44 + 16000);
  cut.set(wav({ dataBytes: 32000 }));
  const held = { "/lib/cut.wav": cut, "/lib/.models/m.bin": new Uint8Array(12345) };

  it.each([true, false])("with ranges served: %s, the whole size is read and a WAV's length is what it holds", async (ranges) => {
    const files = served(held, { ranges });
    expect(await files.size("/lib/.models/m.bin")).toBe(12345);
    expect(await files.size("/lib/cut.wav")).toBe(cut.length);
    expect((await files.wavInfo("/lib/cut.wav")).durationMs).toBe(500);
  });

  it("a file that is not there has no size and no length", async () => {
    const files = served(held);
    expect(await files.size("/lib/gone.bin")).toBeNull();
    expect(await files.wavInfo("/lib/gone.wav")).toBeNull();
  });
});
