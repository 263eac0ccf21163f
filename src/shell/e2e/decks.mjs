// Slide decks in the formats an office converter takes: a small OpenDocument presentation written
// by hand (a stored ZIP with its "mimetype" member first), and the same deck as PowerPoint, made
// from it by LibreOffice itself.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const CRC_TABLE = Array.from({ length: 256 }, (_, i) => {
  let c = i;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (data) => {
  let c = 0xffffffff;
  for (const b of data) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};

function storedZip(members) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const [name, text] of members) {
    const data = Buffer.from(text, "utf8");
    const nameBytes = Buffer.from(name, "utf8");
    const crc = crc32(data);
    // The fields that the local header (at 14) and the central entry (at 16) share.
    const described = (header, at) => {
      header.writeUInt16LE(0x21, at - 2);
      header.writeUInt32LE(crc, at);
      header.writeUInt32LE(data.length, at + 4);
      header.writeUInt32LE(data.length, at + 8);
      header.writeUInt16LE(nameBytes.length, at + 12);
      return header;
    };
    const local = described(Buffer.alloc(30), 14);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    const entry = described(Buffer.alloc(46), 16);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt32LE(offset, 42);
    parts.push(local, nameBytes, data);
    central.push(entry, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const centralBytes = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(centralBytes.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...parts, centralBytes, end]);
}

// An OpenDocument presentation of one text box a slide.
export function odpDeck(slides) {
  const esc = (t) => t.replace(/[<&>]/g, (c) => ({ "<": "&lt;", "&": "&amp;", ">": "&gt;" })[c]);
  const pages = slides
    .map(
      (text, i) =>
        `<draw:page draw:name="p${i + 1}"><draw:frame svg:x="2cm" svg:y="2cm" svg:width="20cm" svg:height="5cm">` +
        `<draw:text-box><text:p>${esc(text)}</text:p></draw:text-box></draw:frame></draw:page>`,
    )
    .join("");
  const content =
    '<?xml version="1.0" encoding="UTF-8"?><office:document-content ' +
    'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" ' +
    'xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0" ' +
    'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" ' +
    'xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0" ' +
    'xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0" ' +
    `office:version="1.2"><office:body><office:presentation>${pages}</office:presentation></office:body></office:document-content>`;
  const manifest =
    '<?xml version="1.0" encoding="UTF-8"?><manifest:manifest ' +
    'xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0" manifest:version="1.2">' +
    '<manifest:file-entry manifest:full-path="/" manifest:media-type="application/vnd.oasis.opendocument.presentation"/>' +
    '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml"/></manifest:manifest>';
  return storedZip([
    ["mimetype", "application/vnd.oasis.opendocument.presentation"],
    ["content.xml", content],
    ["META-INF/manifest.xml", manifest],
  ]);
}

// `file` (.pptx) written by LibreOffice from an OpenDocument deck of `slides`, with a profile of
// its own in `work`.
export function pptxDeck(work, file, slides) {
  const odp = path.join(work, `${path.basename(file, ".pptx")}.odp`);
  fs.writeFileSync(odp, odpDeck(slides));
  execFileSync(
    "soffice",
    [`-env:UserInstallation=file://${path.join(work, "office-profile")}`, "--headless", "--norestore", "--convert-to", "pptx", "--outdir", path.dirname(file), odp],
    { stdio: "ignore", timeout: 180000 },
  );
  if (!fs.existsSync(file)) throw new Error(`LibreOffice made no ${file}`);
  fs.rmSync(odp);
  return file;
}
