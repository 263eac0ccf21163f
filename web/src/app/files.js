// Library files read straight from disk through the shell's asset protocol: the WAV header of a
// session's audio, its event log, slide-text files, PDFs, and the audio itself for playback.

import { WAV_PROBE_BYTES, parseWavHeader } from "./wav.js";

export const joinPath = (...parts) => parts.join("/").replace(/\/+/g, "/");

export function sessionDir(root, course, sessionId) {
  return joinPath(root, course, sessionId);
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
      const range = res.headers.get("content-range");
      let size = null;
      if (res.status === 206) size = range && /\/(\d+)$/.test(range) ? Number(range.split("/")[1]) : null;
      else size = Number(res.headers.get("content-length")) || null;
      const bytes = new Uint8Array(await res.arrayBuffer());
      return parseWavHeader(bytes.subarray(0, WAV_PROBE_BYTES), size);
    },
    // A whole file as a blob address for <audio>, reporting (received, total) bytes on the way.
    async blobUrl(path, type, onProgress = () => {}) {
      const res = await get(path);
      const total = Number(res.headers.get("content-length")) || 0;
      if (!res.body || !res.body.getReader) {
        const blob = await res.blob();
        onProgress(blob.size, blob.size);
        return URL.createObjectURL(new Blob([blob], { type }));
      }
      const reader = res.body.getReader();
      const chunks = [];
      let received = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        received += value.byteLength;
        onProgress(received, total);
      }
      return URL.createObjectURL(new Blob(chunks, { type }));
    },
  };
}
