/*
 * Builds slide-text names by appending a suffix and hands the check of plain names to the common
 * layer.
 */
#include "library_files/names.h"

#include "common/open_below.h"

namespace marrowby_lib::library_files {

std::string slide_text_name(std::string_view pdf_filename) {
  std::string name;
  name.reserve(pdf_filename.size() + kSlideTextSuffix.size());
  name.append(pdf_filename).append(kSlideTextSuffix);
  return name;
}

std::filesystem::path slide_text_path(const std::filesystem::path& pdf) {
  // Works on the whole native string, so the folders stay: a/b.pdf gives a/b.pdf.text.json.
  return std::filesystem::path(slide_text_name(pdf.native()));
}

bool is_plain_file_name(std::string_view name) {
  return marrowby_lib::common::is_single_name(name);
}

}  // namespace marrowby_lib::library_files
