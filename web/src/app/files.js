// Library files read straight from disk through the shell's asset protocol: the WAV header of a
// session's audio, its event log, slide-text files, PDFs, and the audio itself for playback.

import { WAV_PROBE_BYTES, parseWavHeader } from "./wav.js";

export const joinPath = (...parts) => parts.join("/").replace(/\/+/g, "/");

export function sessionDir(root, course, sessionId) {
  return joinPath(root, course, sessionId);
}

// The whole file's size an answer to a range gives after the slash of its Content-Range; null
// when it does not say.
function rangeTotal(res) {
  const m = /\/(\d+)$/.exec(res.headers.get("content-range") ?? "");
  return m ? Number(m[1]) : null;
}

// `assetUrl` turns a path into the protocol's address; `fetchFn` is the page's fetch.
export function createFiles(assetUrl, fetchFn) {
  async function get(path, init) {
    const res = await fetchFn(assetUrl(path), init);
    if (!res.ok && res.status !== 206) throw new Error(`${path}: status ${res.status}`);
    return res;
  }
  return {
    async bytes(path) {
      return new Uint8Array(await (await get(path)).arrayBuffer());
    },
    async text(path) {
      return (await get(path)).text();
    },
    // null when the file is missing or holds nothing of JSON.
    async jsonOrNull(path) {
      try {
        return JSON.parse(await (await get(path)).text());
      } catch {
        return null;
      }
    },
    // The audio's length from the first bytes of the file; null when there is no readable WAV.
    async wavInfo(path) {
      let res;
      try {
        res = await get(path, { headers: { Range: `bytes=0-${WAV_PROBE_BYTES - 1}` } });
      } catch {
        return null;
      }
      // The file's size: from the range answer, or the whole body when the range was not served.
      const size = res.status === 206 ? rangeTotal(res) : Number(res.headers.get("content-length")) || null;
      const bytes = new Uint8Array(await res.arrayBuffer());
      return parseWavHeader(bytes.subarray(0, WAV_PROBE_BYTES), size);
    },
    // The size of a file in bytes, from the answer to a range of its first byte; null when it
    // cannot be read.
    async size(path) {
      let res;
      try {
        res = await get(path, { headers: { Range: "bytes=0-0" } });
      } catch {
        return null;
      }
      const size = res.status === 206 ? rangeTotal(res) : Number(res.headers.get("content-length"));
      await res.arrayBuffer().catch(() => {});
      return Number.isFinite(size) ? size : null;
    },
    // Bytes `from` to `to` (inclusive) of a file, exactly as the protocol answers the range.
    async range(path, from, to) {
      const res = await get(path, { headers: { Range: `bytes=${from}-${to}` } });
      return new Uint8Array(await res.arrayBuffer());
    },
    // The end of a file: its last `n` bytes as text, and whether that is the whole file.
    async tail(path, n) {
      const res = await get(path, { headers: { Range: `bytes=-${n}` } });
      const range = res.headers.get("content-range");
      const whole = res.status !== 206 || !range || /^bytes 0-/.test(range);
      return { text: await res.text(), whole };
    },
  };
}
