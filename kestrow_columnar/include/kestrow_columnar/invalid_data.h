// InvalidData: the field-less error of the columnar store, shown as "InvalidData".
#pragma once

#include <string>

namespace kestrow_columnar {

struct InvalidData {
  std::string to_string() const { return "InvalidData"; }
  std::string debug_string() const { return "InvalidData"; }
  friend bool operator==(InvalidData, InvalidData) = default;
};

}  // namespace kestrow_columnar
