#pragma once
// The seven fields every chunk document of the lecture search index carries, in their fixed order
// (field ids 0 to 6): course, session_id, source and doc_id as whole-value ("raw") terms without
// frequencies; page and timestamp_ms as stored, unindexed unsigned values; text through the
// lecture index's own pipeline (kLecturePipeline) with frequencies and positions. Every field is
// stored, none is fast. In stored values 0 (page, timestamp_ms) and "" (doc_id) stand for "no
// value".
//
// The pipeline makes the words of a text, the same for the text indexed and for a query:
// 1. the runs of letters and digits (the engine's word characters), a combining mark right after
//    a letter or digit (or after such a mark) counting as part of its run, so that a letter
//    written as a base letter and its accent stays one word, and so does a character the fold
//    takes out (Unicode's default ignorables: a soft hyphen, a zero-width joiner), so that
//    "ther\u00ADmo" is the one word "thermo", as the scans' fold reads it;
// 2. each run folded (index/text_match.h: NFKC with case folding, ICU's "nfkc_cf"), so that text
//    that is canonically equivalent, a ligature and the letters it draws, a full-width letter and
//    the plain one, or two cases of a word, give one word; accents stay;
// 3. a folded run that holds a character other than those of a word (a compatibility form such
//    as "⑴" folds to "(1)") cut again the same way, each part a word of its own;
// 4. a word of kMaxWordBytes bytes or more (folded) left out, its place kept: a phrase does not
//    match across it, and a phrase that holds one matches only a text with a word in its place.
// The engine's built-in pipelines, "default" among them, are not changed.
#include <cstddef>

#include "kestrow/documents/schema/field.h"
#include "kestrow/documents/schema/schema.h"
#include "kestrow/documents/tokenizer/text_analyzer.h"

namespace marrowby_lib::index {

struct IndexFields {
  kestrow::documents::schema::Field course{0};
  kestrow::documents::schema::Field session_id{1};
  kestrow::documents::schema::Field source{2};
  kestrow::documents::schema::Field doc_id{3};
  kestrow::documents::schema::Field page{4};
  kestrow::documents::schema::Field timestamp_ms{5};
  kestrow::documents::schema::Field text{6};
};

// The name the text field's pipeline is registered under.
inline constexpr const char* kLecturePipeline = "lecture";
// The length in bytes from which a word is not indexed, as the engine's "default" pipeline has it.
inline constexpr size_t kMaxWordBytes = 40;

// The schema in field order; its field ids are those of IndexFields.
kestrow::documents::schema::Schema lecture_schema();

// The lecture pipeline (above).
kestrow::documents::tokenizer::TextAnalyzer lecture_analyzer();

// The engine's built-in pipelines with the lecture pipeline beside them: what every index of the
// lecture search is opened with.
kestrow::documents::tokenizer::TokenizerManager lecture_tokenizers();

// The schema and the pipelines made once, for the indexes made in memory.
const kestrow::documents::schema::Schema& kept_lecture_schema();
const kestrow::documents::tokenizer::TokenizerManager& kept_lecture_tokenizers();

}  // namespace marrowby_lib::index
