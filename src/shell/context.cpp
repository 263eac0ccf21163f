/*
 * Assembles the start-up context and supplies the version type it needs. generate_context builds
 * the configuration first, because the version and product name are read from it, then indexes the
 * page and fills in package data and permissions. SemVer::parse cuts the text from the right, and
 * the comparison works on the parts it leaves.
 */
#include "shell/context.h"

#include <charconv>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace marrowby_lib::shell {
namespace {

std::optional<uint64_t> parse_number(std::string_view s) {
  // "0" is accepted but "01" is not, as semantic versioning forbids leading zeros.
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // Empty text is not a number, though the loop finds nothing wrong with it.
  return !s.empty();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // Build metadata comes off first because it may contain a dash: "1.2.3+a-b" has build "a-b" and
  // no pre-release. The pre-release goes next because it may contain dots, which would upset the
  // search for the number parts.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  auto d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto a = parse_number(text.substr(0, d1));
  auto b = parse_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto c = parse_number(text.substr(d2 + 1));
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0)
    return c;
  if (pre.empty() || o.pre.empty())
    return pre.empty() <=> o.pre.empty();  // a pre-release sorts first
  // Dot-separated identifiers: numbers compare numerically and sort before words; a shorter list of
  // equal identifiers sorts first.
  auto split = [](std::string_view s) {
    // The parts are views into pre and o.pre, which outlive the comparison. Text without a dot
    // gives one part.
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
      size_t dot = s.find('.', start);
      parts.push_back(
          s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (dot == std::string_view::npos) return parts;
      start = dot + 1;
    }
  };
  auto pa = split(pre), pb = split(o.pre);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    std::string_view ia = pa[i], ib = pb[i];
    bool na = all_digits(ia), nb = all_digits(ib);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      // Comparing length first gives numeric order without converting, so runs of digits too long
      // for 64 bits work: "9" sorts before "10". This holds for numbers without leading zeros.
      c = ia.size() != ib.size() ? ia.size() <=> ib.size() : ia.compare(ib) <=> 0;
    } else if (na != nb) {
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = ia.compare(ib) <=> 0;
    }
    if (c != 0) return c;
  }
  // Reached when all shared identifiers are equal, so "alpha" sorts before "alpha.1".
  return pa.size() <=> pb.size();
}

std::shared_ptr<Context> generate_context(const EmbeddedPageData& page, const Hosts& hosts) {
  auto ctx = std::make_shared<Context>();
  ctx->config = build_app_config(hosts);
  // The table keeps a reference to page, and default_icon below points into its data, so page must
  // live as long as the context.
  ctx->assets = std::make_unique<AssetTable>(page);
  auto version = SemVer::parse(ctx->config.version);
  if (!version) throw std::runtime_error("invalid package version " + ctx->config.version);
  ctx->package = PackageInfo{
      .name = ctx->config.product_name,
      .version = *version,
      .authors = "The Marrowby developers",
      .description = "Local-first lecture capture: audio + slides + markers",
      .package_name = "marrowby",
  };
  ctx->authority = acl::main_window_grant();
  ctx->default_icon = page.icon_rgba;
  return ctx;
}

}  // namespace marrowby_lib::shell
