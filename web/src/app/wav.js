// Reads the length of a WAV file from its first bytes (RIFF chunks up to and including "data").
// `fileSize`, when known, caps the data size, so a header that announces more than the file
// holds (a take cut off between two flushes) gives the length of what is really there.

export const WAV_PROBE_BYTES = 4096;

function tag(view, at) {
  return String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
}

export function parseWavHeader(bytes, fileSize = null) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteLength < 12 || tag(view, 0) !== "RIFF" || tag(view, 8) !== "WAVE") return null;
  let fmt = null;
  let at = 12;
  while (at + 8 <= bytes.byteLength) {
    const id = tag(view, at);
    const size = view.getUint32(at + 4, true);
    const body = at + 8;
    if (id === "fmt " && body + 16 <= bytes.byteLength) {
      fmt = {
        channels: view.getUint16(body + 2, true),
        sampleRate: view.getUint32(body + 4, true),
        bitsPerSample: view.getUint16(body + 14, true),
      };
    } else if (id === "data") {
      if (!fmt) return null;
      let dataBytes = size;
      if (fileSize != null) dataBytes = Math.min(dataBytes, Math.max(0, fileSize - body));
      const frameBytes = Math.max(1, fmt.channels) * Math.max(1, Math.ceil(fmt.bitsPerSample / 8));
      const frames = Math.floor(dataBytes / frameBytes);
      const durationMs = Math.floor((frames * 1000) / Math.max(1, fmt.sampleRate));
      return { ...fmt, dataOffset: body, dataBytes, durationMs };
    }
    at = body + size + (size % 2);
  }
  return null;
}
