#include "marrowby_json/json.h"

namespace marrowby_json {

// Children are emptied before they are destroyed, so nlohmann's destructor only ever meets empty
// containers, for which it takes no memory. Recursion follows the nesting, which parse() bounds.
void dispose(nlohmann::json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.get_ref<nlohmann::json::array_t&>();
    while (!items.empty()) {
      dispose(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    for (auto it = members.begin(); it != members.end();) {
      dispose(it->second);
      it = members.erase(it);
    }
  }
  value = nullptr;
}

}  // namespace marrowby_json
