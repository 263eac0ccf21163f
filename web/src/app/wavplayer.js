// The session's recording played straight from its file. The web view's own player cannot read
// the library's asset protocol, and reading the whole file first holds all of it in memory (an hour
// of audio is hundreds of megabytes). So the header is read once, then the samples a couple of
// seconds at a time through the protocol's byte ranges, turned into sound here and queued on the
// Web Audio clock: only the pieces about to play are held, and playing or seeking starts at once.
//
// The player offers what the page's actions use of a media element: currentTime (seconds, read
// and set), duration, paused, readyState (1 once the header is read), play() and pause().
//
// Its sound goes through `context()`, the page's audio context, which every player shares and none
// closes: the web view starts an audio context only in answer to the student's click or key (one
// started later stays silent, its resume never settling), so the context is started then, by
// prime(), and a play that waits for the header, or for the player that replaces this one, sounds
// on it whenever it comes.

const CHUNK_SECONDS = 2; // one range request
const AHEAD_SECONDS = 4; // how far past the playing position pieces are queued
const TICK_MS = 200; // how often the queue is topped up and the position told

export function createWavPlayer({ path, files, context, onChange = () => {}, setTimer = setInterval, clearTimer = clearInterval }) {
  let header = null;
  let closed = false;
  let error = "";
  let ctx = null;
  let paused = true;
  let position = 0; // seconds, while paused
  let base = null; // while playing: { pos, at } — position `pos` sounds at context time `at`
  let nextFrame = 0;
  let queuedUntil = 0;
  let sources = [];
  let generation = 0;
  let timer = null;
  let pumping = false;

  const frames = () => (header ? Math.floor(header.dataBytes / frameBytes()) : 0);
  const frameBytes = () => Math.max(1, header.channels) * 2;
  const duration = () => (header ? frames() / Math.max(1, header.sampleRate) : 0);

  const ready = (async () => {
    const found = await files.wavInfo(path);
    if (!found) throw new Error("the recording is not a WAV file this page can read");
    if (found.bitsPerSample !== 16) throw new Error(`the recording has ${found.bitsPerSample}-bit samples; this page plays 16-bit ones`);
    header = found;
    onChange();
  })().catch((e) => {
    error = e && e.message ? e.message : String(e);
    onChange();
  });

  function stopSources() {
    for (const s of sources) {
      try {
        s.stop();
      } catch {
        // it had not started or has ended
      }
    }
    sources = [];
  }

  function current() {
    if (paused || !base || !ctx) return position;
    return Math.min(duration(), Math.max(base.pos, base.pos + (ctx.currentTime - base.at)));
  }

  // One piece: its frames as 16-bit samples, interleaved, read by range and made into a buffer.
  async function piece(first, count) {
    const from = header.dataOffset + first * frameBytes();
    const bytes = await files.range(path, from, from + count * frameBytes() - 1);
    const n = Math.floor(bytes.byteLength / frameBytes());
    if (n === 0) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, n * frameBytes());
    const buffer = ctx.createBuffer(header.channels, n, header.sampleRate);
    for (let c = 0; c < header.channels; c++) {
      const out = buffer.getChannelData(c);
      for (let i = 0; i < n; i++) out[i] = view.getInt16((i * header.channels + c) * 2, true) / 32768;
    }
    return buffer;
  }

  // Tops the queue up to AHEAD_SECONDS past what plays now; ends the playing at the file's end.
  async function pump() {
    if (pumping || paused) return;
    pumping = true;
    const mine = generation;
    try {
      while (!paused && mine === generation && nextFrame < frames() && queuedUntil - ctx.currentTime < AHEAD_SECONDS) {
        const count = Math.min(frames() - nextFrame, Math.round(CHUNK_SECONDS * header.sampleRate));
        const buffer = await piece(nextFrame, count);
        if (paused || mine !== generation) return;
        if (!buffer) {
          nextFrame = frames();
          break;
        }
        const source = ctx.createBufferSource();
        source.buffer = buffer;
        source.connect(ctx.destination);
        source.start(queuedUntil);
        sources.push(source);
        source.onended = () => {
          sources = sources.filter((s) => s !== source);
        };
        queuedUntil += buffer.length / header.sampleRate;
        nextFrame += buffer.length;
      }
      if (!paused && mine === generation && nextFrame >= frames() && ctx.currentTime >= queuedUntil) {
        player.pause();
        position = duration();
      }
    } catch (e) {
      error = `the recording could not be read (${e && e.message ? e.message : e})`;
      player.pause();
    } finally {
      pumping = false;
      onChange();
    }
  }

  function startAt(pos) {
    generation++;
    stopSources();
    const at = ctx.currentTime + 0.05;
    base = { pos, at };
    nextFrame = Math.min(frames(), Math.floor(pos * header.sampleRate));
    queuedUntil = at;
    pumping = false;
    pump();
  }

  const player = {
    get readyState() {
      return header ? 1 : 0;
    },
    get error() {
      return error;
    },
    get duration() {
      return duration();
    },
    get paused() {
      return paused;
    },
    get currentTime() {
      return current();
    },
    set currentTime(seconds) {
      const pos = Math.min(duration(), Math.max(0, Number(seconds) || 0));
      position = pos;
      if (!paused && ctx) startAt(pos);
      onChange();
    },
    // Starts the page's audio context; called in the student's action, before anything is awaited.
    prime() {
      ctx ??= context();
      ctx.resume?.()?.catch?.(() => {});
    },
    async play() {
      if (closed) return;
      player.prime();
      await ready;
      if (error) throw new Error(error);
      await ctx.resume?.();
      if (!paused || closed) return;
      if (position >= duration()) position = 0;
      paused = false;
      startAt(position);
      timer = setTimer(() => {
        pump();
        onChange();
      }, TICK_MS);
      onChange();
    },
    pause() {
      if (paused) return;
      position = current();
      paused = true;
      generation++;
      stopSources();
      base = null;
      if (timer != null) clearTimer(timer);
      timer = null;
      onChange();
    },
    // The pieces held now (queued or playing), for the tests' accounting.
    get queued() {
      return sources.length;
    },
    // Stops its sound for good; the shared context is left open.
    close() {
      closed = true;
      player.pause();
    },
  };
  return player;
}
