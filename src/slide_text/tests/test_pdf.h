#pragma once
// Small real PDFs for tests: one page per entry, each page showing its lines in Helvetica; an entry
// without lines is a blank page. `catalog_extra` is added to the catalog dictionary as it is (for
// example an "/AcroForm << /XFA [...] >>" entry).
#include <cstdio>
#include <string>
#include <vector>

namespace marrowby_lib::slide_text::testing {

inline std::string pdf_string(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// A PDF file of these objects (object i + 1 is objects[i], the first one the catalog), with its
// cross-reference table and trailer.
inline std::string pdf_of_objects(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

inline std::string make_pdf(const std::vector<std::vector<std::string>>& pages,
                            const std::string& catalog_extra = "") {
  std::vector<std::string> objects;  // object i+1
  const size_t n = pages.size();
  const size_t font_obj = 3 + 2 * n;
  std::string kids;
  for (size_t i = 0; i < n; ++i) kids += std::to_string(3 + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  for (size_t i = 0; i < n; ++i) {
    std::string content;
    if (!pages[i].empty()) {
      content = "BT /F1 24 Tf 72 700 Td ";
      for (size_t l = 0; l < pages[i].size(); ++l) {
        if (l > 0) content += "0 -40 Td ";
        content += pdf_string(pages[i][l]) + " Tj ";
      }
      content += "ET";
    }
    objects.push_back(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 " +
        std::to_string(font_obj) + " 0 R >> >> /Contents " + std::to_string(4 + 2 * i) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                      "\nendstream");
  }
  objects.push_back(
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");

  return pdf_of_objects(objects);
}

}  // namespace marrowby_lib::slide_text::testing
