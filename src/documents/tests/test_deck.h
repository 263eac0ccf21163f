/*
 * Builds the archive in memory and returns its bytes, so writing them to disk is left to the
 * caller. make_odp puts the slide texts into XML and passes the members to stored_zip, which fills
 * two buffers side by side: the members themselves and the central directory that is appended
 * after them. The small put functions fix the byte order for every header field.
 */
#pragma once
// A small real OpenDocument presentation for tests: one slide per entry, each with one text box.
// The file is a stored (uncompressed) ZIP archive with the "mimetype" member first, as the format
// asks.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace marrowby_lib::documents::testing {

// Table-driven CRC-32 as ZIP requires it, with all bits inverted before and after. The table is
// built once, on the first call. The usual check value holds: "123456789" gives 0xCBF43926.
inline uint32_t crc32(const std::string& data) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Works out the effect of one byte, bit by bit from the lowest, so the main loop needs a
      // single lookup per byte.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// ZIP stores numbers with the low byte first: put32 of 0x04034b50 yields 50 4b 03 04, the "PK"
// mark. Bits above the lowest 16 are dropped.
inline void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Sizes and offsets are 32-bit and the member count and name lengths 16-bit, with no ZIP64 fields,
// so the input has to stay within those ranges.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  std::string central;
  for (const auto& [name, data] : members) {
    // Taken before the local header is written, because the central record must point at the start
    // of that header.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = crc32(data);
    const auto size = static_cast<uint32_t>(data.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0);
    // Method 0 means stored, which is why the compressed and uncompressed sizes below are the same
    // number.
    put16(out, 0);
    put16(out, 0);
    // The date field packs the month above five day bits: 1 << 5 | 1 is 0x21, month 1 and day 1.
    // Zero would be no valid date.
    put16(out, 0x21);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<uint32_t>(name.size()));
    // Without an extra field the data follows the name directly, so the "mimetype" text starts at
    // byte 30 + 8 = 38.
    put16(out, 0);
    out += name;
    out += data;
    put32(central, 0x02014b50);
    put16(central, 20);
    put16(central, 20);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, static_cast<uint32_t>(name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, offset);
    central += name;
  }
  // Must be read before the directory is appended, since the end record gives its start.
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice, for this disk and for the whole archive; a single-disk archive has
  // the same number in both.
  put16(out, static_cast<uint32_t>(members.size()));
  put16(out, static_cast<uint32_t>(members.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// The slide texts go into the XML unescaped, so they must not contain "&" or "<".
inline std::string make_odp(const std::vector<std::string>& slides) {
  std::string pages;
  for (size_t i = 0; i < slides.size(); ++i) {
    pages += "<draw:page draw:name=\"p" + std::to_string(i + 1) +
             "\"><draw:frame svg:x=\"2cm\" svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"5cm\">"
             "<draw:text-box><text:p>" +
             slides[i] + "</text:p></draw:text-box></draw:frame></draw:page>";
  }
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" "
      "xmlns:presentation=\"urn:oasis:names:tc:opendocument:xmlns:presentation:1.0\" "
      "office:version=\"1.2\"><office:body><office:presentation>" +
      pages + "</office:presentation></office:body></office:document-content>";
  // The media type of "/" has to match the text of the "mimetype" member.
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest "
      "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
      "manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" "
      "manifest:media-type=\"application/vnd.oasis.opendocument.presentation\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/>"
      "</manifest:manifest>";
  return stored_zip({{"mimetype", "application/vnd.oasis.opendocument.presentation"},
                     {"content.xml", content},
                     {"META-INF/manifest.xml", manifest}});
}

}  // namespace marrowby_lib::documents::testing
