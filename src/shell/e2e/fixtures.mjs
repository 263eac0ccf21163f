// What the end-to-end road brings to the window: a small slide deck as a PDF, speech spoken by
// espeak-ng, and ALSA's capture device fed with that speech from a named pipe at the pace of real
// time (PortAudio records real samples without a sound card).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

// A PDF of 4:3 slides; each slide is a list of [font size, x, y, text] lines in points from the
// bottom left. Written by hand so that the text layer is exactly what the test puts in. `box` is
// the pages' size in points.
export function slidesPdf(slides, box = [720, 540]) {
  const escape = (t) => t.replace(/[\\()]/g, (c) => `\\${c}`);
  const objects = [];
  const add = (body) => objects.push(body) && objects.length;
  const catalog = add(null);
  const pages = add(null);
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  const kids = [];
  for (const lines of slides) {
    const stream = lines.map(([size, x, y, text]) => `BT /F1 ${size} Tf ${x} ${y} Td (${escape(text)}) Tj ET`).join("\n");
    const bytes = Buffer.from(stream, "latin1");
    const content = add(streamBody(`<< /Length ${bytes.length} >>`, bytes));
    kids.push(
      add(`<< /Type /Page /Parent ${pages} 0 R /MediaBox [0 0 ${box[0]} ${box[1]}] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`),
    );
  }
  objects[catalog - 1] = `<< /Type /Catalog /Pages ${pages} 0 R >>`;
  objects[pages - 1] = `<< /Type /Pages /Kids [${kids.map((k) => `${k} 0 R`).join(" ")}] /Count ${kids.length} >>`;
  return pdfFile(objects, catalog);
}

// A PDF file of `objects`, numbered from 1, each its body (text, read as Latin-1, or bytes), with
// the cross-reference table its readers find them by; object `root` is its catalog.
function pdfFile(objects, root) {
  const parts = [];
  let at = 0;
  const put = (body) => {
    const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body, "latin1");
    parts.push(bytes);
    at += bytes.length;
  };
  put("%PDF-1.4\n");
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(at);
    put(`${i + 1} 0 obj\n`);
    put(body);
    put("\nendobj\n");
  });
  const xref = at;
  let tail = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const o of offsets) tail += `${String(o).padStart(10, "0")} 00000 n \n`;
  put(`${tail}trailer\n<< /Size ${objects.length + 1} /Root ${root} 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  return Buffer.concat(parts);
}

// A stream object's body: its dictionary `head` (which gives its /Length) and its bytes.
const streamBody = (head, bytes) => Buffer.concat([Buffer.from(`${head}\nstream\n`, "latin1"), bytes, Buffer.from("\nendstream", "latin1")]);

// 16 kHz mono 16-bit raw samples of the sentences, spoken by espeak-ng and converted by sox.
export function speechRaw(dir, sentences) {
  const wav = path.join(dir, "speech.wav");
  const raw = path.join(dir, "speech.raw");
  execFileSync("espeak-ng", ["-w", wav, sentences]);
  execFileSync("sox", [wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw]);
  return fs.readFileSync(raw);
}

// Makes ALSA's default capture device the `file` plugin reading `fifo` (in the HOME the program
// runs with).
export function writeAsoundrc(home, fifo) {
  fs.writeFileSync(
    path.join(home, ".asoundrc"),
    `pcm.marrowby_capture {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "${fifo}"
  format "raw"
}
pcm.!default {
  type plug
  slave { pcm "marrowby_capture" format S16_LE channels 1 rate 16000 }
}
`,
  );
}

// Offers the speech to the pipe in 20 ms pieces at the pace of real time, over and over with half a
// second of silence between, until stopped. A full pipe (nobody recording) drops the piece.
export function startFeeder(fifo, speech) {
  execFileSync("mkfifo", [fifo]);
  // Read-write, so that ALSA's opens of the pipe never wait for a writer.
  const fd = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  const piece = 640;
  const loop = Buffer.concat([speech, Buffer.alloc(16000)]);
  let pos = 0;
  let next = performance.now();
  let timer = null;
  const tick = () => {
    while (next <= performance.now()) {
      const chunk = Buffer.alloc(piece);
      for (let i = 0; i < piece; i++) chunk[i] = loop[(pos + i) % loop.length];
      pos = (pos + piece) % loop.length;
      try {
        fs.writeSync(fd, chunk);
      } catch {
        // full: nobody reads now
      }
      next += 20;
    }
    timer = setTimeout(tick, Math.max(0, next - performance.now()));
  };
  tick();
  return () => {
    clearTimeout(timer);
    fs.closeSync(fd);
  };
}

// The length of a 16-bit PCM WAV file in milliseconds, from its header and its size.
export function wavDurationMs(file) {
  const b = fs.readFileSync(file);
  let at = 12;
  let rate = 0;
  let frame = 0;
  while (at + 8 <= b.length) {
    const id = b.toString("latin1", at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === "fmt ") {
      rate = b.readUInt32LE(at + 12);
      frame = b.readUInt16LE(at + 20);
    } else if (id === "data") {
      const bytes = Math.min(size, b.length - at - 8);
      return rate && frame ? Math.floor((bytes / frame / rate) * 1000) : 0;
    }
    at += 8 + size + (size % 2);
  }
  return 0;
}

// A session written straight into the library folder: its record and its log, as the program
// writes them.
export function writeSession(lib, course, id, { name = "", createdAt, lines = [] }) {
  const dir = path.join(lib, course, id);
  fs.mkdirSync(dir, { recursive: true });
  const record = {
    session_id: id,
    course,
    date: createdAt.slice(0, 10),
    created_at: createdAt,
    audio_file: "audio.wav",
    documents: [],
    uuid: `e2e-${course}-${id}`,
    name,
  };
  fs.writeFileSync(path.join(dir, "session.json"), JSON.stringify(record, null, 2));
  fs.writeFileSync(path.join(dir, "events.jsonl"), lines.join(""));
}

// One transcript line of the log, keys in the order the program writes them.
export const transcriptLine = (ms, text) =>
  `{"end_ms":${ms + 1800},"source":"whisper","t":"transcript","text":${JSON.stringify(text)},"timestamp_ms":${ms}}\n`;

const VOCABULARY = (
  "time people way water words long little very after called just where most know through back much before good new write " +
  "used man day same right look think also around another came come work three word must because does part even place well " +
  "such here take why things help put years different away again off went old number great tell men say small every found " +
  "still between name should home big give air line set own under read last never left end along while might next sound " +
  "below saw something thought both few those always looked show large often together asked house world going want school " +
  "important until form food keep children feet land side without boy once animals life enough took sometimes four head " +
  "above kind began almost live page got earth need far hand high year mother light parts country father let night picture " +
  "being study second eyes soon times story boys since white days ever paper hard near sentence better best across during"
).split(" ");

// Lectures of `lines` transcript lines each, words drawn with a fixed seed, in sessions numbered
// from `first`: a library whose rebuild takes a while. Returns the number of sessions written.
export function writeArchive(lib, course, first, sessions, lines) {
  let seed = 12345 + first;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  for (let s = first; s < first + sessions; s++) {
    const out = [];
    for (let i = 0; i < lines; i++) {
      const n = 8 + (next() % 8);
      const words = [];
      for (let w = 0; w < n; w++) words.push(VOCABULARY[next() % VOCABULARY.length]);
      out.push(transcriptLine(i * 2000, words.join(" ")));
    }
    const day = String(1 + (s % 28)).padStart(2, "0");
    const clock = `${String(8 + Math.floor(s / 60) % 10).padStart(2, "0")}:${String(s % 60).padStart(2, "0")}`;
    writeSession(lib, course, `Archive_${String(s).padStart(5, "0")}`, {
      name: `Archive lecture ${s}`,
      createdAt: `2025-02-${day}T${clock}:00+00:00`,
      lines: out,
    });
  }
  return sessions;
}

// A page of text as a scanner gives it: the lines set on an A4 page, rendered at `dpi` in grey by
// poppler, with grain added and saved as a JPEG by FFmpeg, the JPEG then the page's only content
// (a PDF without a text layer). Returns the scan's path.
export function scannedPagePdf(dir, lines, dpi = 150) {
  const [w, h] = [595, 842];
  const typed = path.join(dir, "typed.pdf");
  fs.writeFileSync(typed, slidesPdf([lines.map((line, i) => [10, 60, h - 60 - i * 12.5, line])], [w, h]));
  execFileSync("pdftoppm", ["-r", String(dpi), "-gray", "-png", "-singlefile", typed, path.join(dir, "typed")]);
  const jpeg = path.join(dir, "scan.jpg");
  execFileSync("ffmpeg", ["-loglevel", "error", "-y", "-i", path.join(dir, "typed.png"), "-vf", "noise=alls=14:allf=t,format=yuvj444p", "-q:v", "6", jpeg]);
  const png = fs.readFileSync(path.join(dir, "typed.png"));
  const [pw, ph] = [png.readUInt32BE(16), png.readUInt32BE(20)];
  const image = fs.readFileSync(jpeg);
  const content = `q ${w} 0 0 ${h} 0 0 cm /Scan Do Q`;
  const pdf = pdfFile(
    [
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${w} ${h}] /Resources << /XObject << /Scan 4 0 R >> >> /Contents 5 0 R >>`,
      streamBody(`<< /Type /XObject /Subtype /Image /Width ${pw} /Height ${ph} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${image.length} >>`, image),
      streamBody(`<< /Length ${content.length} >>`, Buffer.from(content, "latin1")),
    ],
    1,
  );
  const scan = path.join(dir, "Scanned handout.pdf");
  fs.writeFileSync(scan, pdf);
  return scan;
}

// Whether the process `pid` is still there (not yet reaped counts).
export const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

// The visible Marrowby windows of the process `pid` (xdotool's window ids).
export const windowsOf = (pid) => {
  try {
    return execFileSync("xdotool", ["search", "--all", "--onlyvisible", "--pid", String(pid), "--name", "^Marrowby$"], { encoding: "utf8" })
      .split("\n")
      .filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when it finds none
  }
};
