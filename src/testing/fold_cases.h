#pragma once
// Words as real lecture files hold them and as a student types them, and a library of real-shaped
// logs around them, for searching them end to end (the window's search, the assistant's two tools
// over the index and over a scan of the files).
//
// Whether a typed word is to find a stored one is told by `plain_fold`, written here from
// Unicode's own data for the characters the cases use, not by the program's fold: the canonical
// and compatibility decompositions of UnicodeData.txt (U+1F77 is U+03AF; U+FB00 to U+FB06 are
// ff, fi, fl, ffi, ffl, ſt and st, and ſ is s; U+FF01 to U+FF5E are U+0021 to U+007E; U+0149 is
// U+02BC n; o with U+0308 composes to U+00F6), the full case folding of CaseFolding.txt (ß and ẞ
// are ss, capitals their small letters) and nothing else: an accent stays. A character the table
// does not know fails the test, so the reference never passes one over unfolded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marrowby_json/utf8.h"
#include "testing/fixtures.h"

namespace marrowby_lib::testing {

struct FoldCase {
  const char* what;
  std::string stored;  // as the library holds it
  std::string typed;   // as the student types it
};

inline const std::vector<FoldCase>& fold_cases() {
  static const std::vector<FoldCase> cases = {
      {"iota with oxia as XeLaTeX writes it, iota with tonos as typed",
       "\u039D\u03BF\u03B5\u03BC\u03B2\u03C1\u1F77\u03BF\u03C5", "Νοεμβρ\u03AFου"},
      {"ligature ff (U+FB00)", "o\uFB00er", "offer"},
      {"ligature fi (U+FB01)", "\uFB01nite", "finite"},
      {"ligature fl (U+FB02)", "\uFB02ow", "flow"},
      {"ligature ffi (U+FB03)", "e\uFB03cient", "efficient"},
      {"ligature ffl (U+FB04)", "ba\uFB04e", "baffle"},
      {"ligature long s t (U+FB05)", "la\uFB05", "last"},
      {"ligature st (U+FB06)", "\uFB06udy", "study"},
      {"full-width letters stored", "\uFF25\uFF4E\uFF54\uFF52\uFF4F\uFF50\uFF59", "entropy"},
      {"full-width letters typed", "thermodynamics",
       "\uFF54\uFF48\uFF45\uFF52\uFF4D\uFF4F\uFF44\uFF59\uFF4E\uFF41\uFF4D\uFF49\uFF43\uFF53"},
      {"sharp s folds to a longer word", "Stra\u00DFe", "STRASSE"},
      {"n preceded by apostrophe folds to two characters", "\u0149", "\u02BCn"},
      {"a letter and its combining accent is the accented letter", "Schro\u0308dinger",
       "Schr\u00F6dinger"},
      {"an accent stays: without it, another word", "Schr\u00F6dinger", "Schrodinger"},
      {"capitals", "ENTHALPY", "enthalpy"},
  };
  return cases;
}

// The fold of text by the table above (see the head of this file).
inline std::string plain_fold(std::string_view text) {
  // Code point -> its fold, for every character other than ASCII the cases hold.
  static const std::map<char32_t, std::u32string> kFolds = [] {
    std::map<char32_t, std::u32string> m = {
        {0x039D, U"\u03BD"},  // Ν: its small letter
        {0x1F77, U"\u03AF"},  // canonical singleton
        {0xFB00, U"ff"},     {0xFB01, U"fi"},      {0xFB02, U"fl"}, {0xFB03, U"ffi"},
        {0xFB04, U"ffl"},    {0xFB05, U"st"},      {0xFB06, U"st"}, {0x00DF, U"ss"},
        {0x1E9E, U"ss"},     {0x0149, U"\u02BCn"},
    };
    for (char32_t c = 0xFF01; c <= 0xFF5E; ++c) {
      const char32_t ascii = c - 0xFF01 + 0x21;
      m[c] = std::u32string(1, ascii >= 'A' && ascii <= 'Z' ? ascii + 0x20 : ascii);
    }
    // Letters that fold to themselves.
    for (char32_t c : {U'\u03BF', U'\u03B5', U'\u03BC', U'\u03B2', U'\u03C1', U'\u03AF', U'\u03C5',
                       U'\u03BD', U'\u00F6', U'\u02BC'}) {
      m[c] = std::u32string(1, c);
    }
    return m;
  }();
  std::u32string in;
  for (size_t i = 0; i < text.size();) {
    const auto c = marrowby_json::utf8::decode(text, i);
    if (!c) {
      ADD_FAILURE() << "not UTF-8: " << text;
      return std::string(text);
    }
    in.push_back(*c);
  }
  std::u32string out;
  for (size_t i = 0; i < in.size(); ++i) {
    const char32_t c = in[i];
    if (c == U'o' && i + 1 < in.size() && in[i + 1] == 0x0308) {  // canonical composition
      out.push_back(0x00F6);
      ++i;
    } else if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
    } else if (auto it = kFolds.find(c); it != kFolds.end()) {
      out += it->second;
    } else {
      ADD_FAILURE() << "the reference fold does not know U+" << std::hex << uint32_t(c);
      out.push_back(c);
    }
  }
  std::string bytes;
  for (char32_t c : out) marrowby_json::utf8::append(bytes, c);
  return bytes;
}

// The library around the cases: course "Lectures", session "c<k>" for case k with the transcript
// line fold_line(k) and a marker whose note is fold_note(k). The logs are shaped as real ones
// can be: the log of case 0 has a line before the case's own that a crash cut inside a character,
// that of case 1 begins with a byte-order mark. Session "fifo" holds every stored word, but its
// record is a FIFO: it is no session of the library's listing, and nothing of it is ever found.
inline std::string fold_line(size_t k) { return "we saw " + fold_cases()[k].stored + " today"; }
inline std::string fold_note(size_t k) { return "noted " + fold_cases()[k].stored; }
inline std::string fold_session(size_t k) { return "c" + std::to_string(k); }

inline void write_fold_library(const std::filesystem::path& root) {
  const auto line = [](std::string_view kind, const std::string& key, const std::string& text,
                       int at) {
    nlohmann::json e = {{"t", kind}, {key, text}, {"timestamp_ms", at}};
    if (kind == "marker") e["marker"] = "Exam";
    return e.dump() + "\n";
  };
  std::string every;
  for (size_t k = 0; k < fold_cases().size(); ++k) {
    const auto folder = root / "Lectures" / fold_session(k);
    std::string log;
    if (k == 0) log += "{\"t\":\"transcript\",\"text\":\"cut \xCE\n";
    if (k == 1) log += "\xEF\xBB\xBF";
    log += line("transcript", "text", fold_line(k), 1000);
    log += line("marker", "note", fold_note(k), 2000);
    every +=
        line("transcript", "text", fold_line(k), 1000) + line("marker", "note", fold_note(k), 2000);
    write_file(folder / "events.jsonl", log);
    write_file(folder / "session.json", nlohmann::json{{"session_id", fold_session(k)},
                                                       {"course", "Lectures"},
                                                       {"date", "2026-01-05"},
                                                       {"created_at", "2026-01-05T09:00:00Z"},
                                                       {"documents", nlohmann::json::array()}}
                                            .dump(2));
  }
  const auto fifo = root / "Lectures" / "fifo";
  write_file(fifo / "events.jsonl", every);
  ASSERT_EQ(::mkfifo((fifo / "session.json").c_str(), 0600), 0);
}

// The sessions whose stored word a typed word is to find: those whose word folds to the typed
// word's fold.
inline std::vector<std::string> fold_finds(const std::string& typed) {
  std::vector<std::string> out;
  for (size_t k = 0; k < fold_cases().size(); ++k) {
    if (plain_fold(fold_cases()[k].stored) == plain_fold(typed)) out.push_back(fold_session(k));
  }
  return out;
}

}  // namespace marrowby_lib::testing
