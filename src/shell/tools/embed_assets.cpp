// Build step: compresses every file of the page folder into one blob (one brotli stream per file)
// and writes a C++ source with the asset table, the script digests in walk order, the inline-script
// digests of each HTML file and the default window icon. Outputs are rewritten only when they
// change.
//
// Usage: mb_embed_assets PAGE_DIR OUT_CPP OUT_BLOB SYMBOL [QUALITY]
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "shell/base64.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  if (fs::exists(p, ec) && read_all(p) == bytes) {
    // Same content: keep it, but mark it as made from the current page.
    fs::last_write_time(p, fs::file_time_type::clock::now(), ec);
    return;
  }
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) {
    std::cerr << "mb_embed_assets: cannot write " << p << "\n";
    std::exit(1);
  }
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return marrowby_lib::shell::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string csp_digest(const std::string& data) { return "'sha256-" + sha256_base64(data) + "'"; }

// Depth-first, entries of each folder in byte order of their names.
void walk(const fs::path& dir, std::vector<fs::path>& out) {
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(dir)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  for (const auto& e : entries) {
    if (fs::is_directory(e)) {
      walk(e, out);
    } else if (fs::is_regular_file(e)) {
      out.push_back(e);
    }
  }
}

// The contents of <script> elements without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = html.find("<script", pos)) != std::string::npos) {
    size_t close = html.find('>', pos);
    if (close == std::string::npos) break;
    std::string tag = html.substr(pos, close - pos);
    size_t end = html.find("</script>", close);
    if (end == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos)
      out.push_back(html.substr(close + 1, end - close - 1));
    pos = end + 9;
  }
  return out;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The program's icon (desktop/icons/scalable/com.marrowby.app.svg draws the same shapes): on a
// blue rounded square, a lecture's slide, the sound of it below and the dot of a recording running.
// Shapes are given on a 256-unit square, later ones over earlier ones.
struct IconShape {
  double x, y, w, h, r;  // a rounded rectangle; a circle is one whose corners meet
  unsigned char rgb[3];
};
constexpr IconShape kIconShapes[] = {
    {0, 0, 256, 256, 56, {0x25, 0x63, 0xeb}},    // the square
    {36, 44, 184, 112, 10, {0xff, 0xff, 0xff}},  // the slide
    {56, 64, 96, 14, 7, {0x1e, 0x3a, 0x8a}},     // its title
    {56, 94, 144, 10, 5, {0x94, 0xa3, 0xb8}},    // its lines
    {56, 116, 112, 10, 5, {0x94, 0xa3, 0xb8}},
    {40, 184, 14, 24, 7, {0xff, 0xff, 0xff}},  // the sound
    {62, 172, 14, 48, 7, {0xff, 0xff, 0xff}},
    {84, 180, 14, 32, 7, {0xff, 0xff, 0xff}},
    {106, 168, 14, 56, 7, {0xff, 0xff, 0xff}},
    {128, 186, 14, 20, 7, {0xff, 0xff, 0xff}},
    {154, 154, 84, 84, 42, {0xff, 0xff, 0xff}},  // the recording's dot, ringed
    {164, 164, 64, 64, 32, {0xef, 0x44, 0x44}},
};

bool inside(const IconShape& s, double x, double y) {
  const double cx = std::clamp(x, s.x + s.r, s.x + s.w - s.r);
  const double cy = std::clamp(y, s.y + s.r, s.y + s.h - s.r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= s.r * s.r;
}

// 32 by 32 pixels. A pixel is opaque when its middle lies on the square, else fully transparent;
// its colour is the mean of 4 by 4 points within it, so the shapes on the square keep smooth edges.
std::vector<unsigned char> default_icon() {
  const int n = 32, k = 4;
  const double unit = 256.0 / n;
  std::vector<unsigned char> px(n * n * 4, 0);
  const IconShape& square = kIconShapes[0];
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!inside(square, (x + 0.5) * unit, (y + 0.5) * unit)) continue;
      double sum[3] = {0, 0, 0};
      for (int sy = 0; sy < k; ++sy) {
        for (int sx = 0; sx < k; ++sx) {
          const double ux = (x + (sx + 0.5) / k) * unit, uy = (y + (sy + 0.5) / k) * unit;
          const IconShape* top = &square;
          for (const IconShape& s : kIconShapes)
            if (inside(s, ux, uy)) top = &s;
          for (int c = 0; c < 3; ++c) sum[c] += top->rgb[c];
        }
      }
      unsigned char* p = &px[(y * n + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<unsigned char>(std::lround(sum[c] / (k * k)));
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: mb_embed_assets PAGE_DIR OUT_CPP OUT_BLOB SYMBOL [QUALITY]\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_blob = argv[3];
  const std::string symbol = argv[4];
  const int quality = argc > 5 ? std::atoi(argv[5]) : 9;

  std::vector<fs::path> files;
  if (fs::is_directory(dir)) {
    walk(dir, files);
  } else {
    std::cerr << "mb_embed_assets: page folder " << dir << " is missing; embedding an empty page\n";
  }

  // Nothing to do when both outputs are newer than every page file and than this tool.
  {
    std::error_code ec;
    auto newest = fs::last_write_time("/proc/self/exe", ec);
    if (ec) newest = fs::file_time_type::max();
    for (const auto& f : files) newest = std::max(newest, fs::last_write_time(f, ec));
    if (fs::is_directory(dir)) newest = std::max(newest, fs::last_write_time(dir, ec));
    auto cpp_time = fs::last_write_time(out_cpp, ec);
    bool have_cpp = !ec;
    auto blob_time = fs::last_write_time(out_blob, ec);
    bool have_blob = !ec;
    if (have_cpp && have_blob && cpp_time > newest && blob_time > newest) return 0;
  }

  struct Entry {
    std::string key;
    size_t offset, size, original;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_digests;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_digests;
  std::string blob;
  for (const auto& f : files) {
    std::string content = read_all(f);
    std::string key = "/" + fs::relative(f, dir).generic_string();
    size_t max = BrotliEncoderMaxCompressedSize(content.size());
    if (max == 0) max = content.size() + 1024;
    std::string packed(max, '\0');
    size_t packed_size = max;
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                               reinterpret_cast<const uint8_t*>(content.data()), &packed_size,
                               reinterpret_cast<uint8_t*>(packed.data()))) {
      std::cerr << "mb_embed_assets: brotli failed on " << f << "\n";
      return 1;
    }
    while (blob.size() % 16 != 0) blob += '\0';
    entries.push_back({key, blob.size(), packed_size, content.size()});
    blob.append(packed.data(), packed_size);
    std::string ext = f.extension().string();
    if (ext == ".js" || ext == ".mjs") script_digests.push_back(csp_digest(content));
    if (ext == ".html") {
      std::vector<std::string> d;
      for (const auto& s : inline_scripts(content)) d.push_back(csp_digest(s));
      inline_digests.emplace_back(key, std::move(d));
    }
  }
  blob += std::string(16, '\0');  // never an empty section

  std::ostringstream cpp;
  cpp << "// Generated by mb_embed_assets from " << dir.generic_string() << "; do not edit.\n";
  cpp << "// blob digest " << sha256_base64(blob) << "\n";
  cpp << "#include \"shell/assets.h\"\n\n";
  const std::string blob_sym = "mb_embedded_blob_" + symbol;
  cpp << "__asm__(\".section .rodata\\n.balign 16\\n.global " << blob_sym << "\\n"
      << blob_sym << ":\\n.incbin \\\"" << fs::absolute(out_blob).generic_string()
      << "\\\"\\n.previous\\n\");\n";
  cpp << "extern \"C\" const unsigned char " << blob_sym << "[];\n\n";
  cpp << "namespace {\nusing namespace std::string_view_literals;\n";
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.key < b.key; });
  cpp << "const marrowby_lib::shell::EmbeddedFile files[] = {\n";
  for (const auto& e : entries)
    cpp << "  {" << cpp_string(e.key) << "sv, " << blob_sym << " + " << e.offset << ", " << e.size
        << ", " << e.original << "},\n";
  if (entries.empty()) cpp << "  {\"\"sv, nullptr, 0, 0},\n";
  cpp << "};\n";
  cpp << "const std::string_view script_digests[] = {\n";
  for (const auto& d : script_digests) cpp << "  " << cpp_string(d) << "sv,\n";
  if (script_digests.empty()) cpp << "  \"\"sv,\n";
  cpp << "};\n";
  for (size_t i = 0; i < inline_digests.size(); ++i) {
    cpp << "const std::string_view inline_" << i << "[] = {";
    for (const auto& d : inline_digests[i].second) cpp << cpp_string(d) << "sv, ";
    cpp << "\"\"sv};\n";
  }
  cpp << "const marrowby_lib::shell::EmbeddedInlineDigests inline_digests[] = {\n";
  for (size_t i = 0; i < inline_digests.size(); ++i)
    cpp << "  {" << cpp_string(inline_digests[i].first)
        << "sv, std::span<const std::string_view>(inline_" << i << ", "
        << inline_digests[i].second.size() << ")},\n";
  if (inline_digests.empty()) cpp << "  {\"\"sv, {}},\n";
  cpp << "};\n";
  auto icon = default_icon();
  cpp << "const unsigned char icon[] = {";
  for (size_t i = 0; i < icon.size(); ++i)
    cpp << (i % 32 == 0 ? "\n  " : "") << int(icon[i]) << ",";
  cpp << "\n};\n}  // namespace\n\n";
  cpp << "namespace marrowby_lib::shell {\nextern const EmbeddedPageData " << symbol << ";\n";
  cpp << "const EmbeddedPageData " << symbol << "{\n";
  cpp << "  std::span<const EmbeddedFile>(files, " << entries.size() << "),\n";
  cpp << "  std::span<const std::string_view>(script_digests, " << script_digests.size() << "),\n";
  cpp << "  std::span<const EmbeddedInlineDigests>(inline_digests, " << inline_digests.size()
      << "),\n";
  cpp << "  icon,\n};\n}  // namespace marrowby_lib::shell\n";

  write_if_changed(out_blob, blob);
  write_if_changed(out_cpp, cpp.str());
  return 0;
}
