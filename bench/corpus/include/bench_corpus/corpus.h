#pragma once
// A benchmark corpus: a name and its documents, one line of text each, in a fixed order. A
// document's ordinal in `documents` is its id in every engine and in the reference index, so
// results of different engines can be compared document by document.
//
// The loaders read the Debian packages that scripts/bench installs: the King James Bible (bible-kjv
// with bible-kjv-text: one verse a document) and the Linux kernel documentation sources
// (linux-doc-6.1: every non-empty line of its gzipped .rst and .txt files). Both give the same
// documents in the same order on every run.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace bench_corpus {

struct Corpus {
  std::string name;
  std::vector<std::string> documents;

  uint64_t bytes() const;
};

inline constexpr std::string_view kBibleProgram = "/usr/bin/bible";
inline constexpr std::string_view kLinuxDocRoot = "/usr/share/doc/linux-doc-6.1/Documentation";

// Runs the `bible` reader over the whole text, one verse a line, and keeps each verse without its
// reference. Corpus name "kjv".
std::expected<Corpus, std::string> load_kjv(const std::filesystem::path& bible = kBibleProgram);

// Every file below `root` whose name ends in ".rst.gz" or ".txt.gz", in byte order of their paths,
// each decompressed and split into its non-empty lines. Corpus name "linux-doc".
std::expected<Corpus, std::string> load_linux_doc(
    const std::filesystem::path& root = kLinuxDocRoot);

// The corpora that load_by_name knows.
inline constexpr std::array<std::string_view, 2> kCorpusNames = {"kjv", "linux-doc"};

// Loads a corpus by its name (one of kCorpusNames) from its default place.
std::expected<Corpus, std::string> load_by_name(std::string_view name);

// Appends every line of `text` that holds more than white space (line feeds end lines; a carriage
// return before one is dropped).
void append_lines(std::string_view text, std::vector<std::string>& out);

// The verse of one line of `bible -f` output ("Ge1:1 In the beginning ..."): what follows the
// reference and the blank after it. A line without a blank has no verse (empty).
std::string_view verse_text(std::string_view line);

}  // namespace bench_corpus
