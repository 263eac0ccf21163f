/*
 * Reports a failed assertion by throwing kestrow::AssertionFailure with the given text.
 */
#include "kestrow_common/assert.h"

namespace kestrow_common {

void assertion_failed(const std::string& text) { throw kestrow::AssertionFailure(text); }

}  // namespace kestrow_common
