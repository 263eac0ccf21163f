#include "index/build_progress.h"

namespace marrowby_lib::index {

nlohmann::json progress_payload(const BuildProgress& p) {
  nlohmann::json out = nlohmann::json::object();  // sorted keys: done, label, total
  out["done"] = p.done;
  out["label"] = p.label;
  out["total"] = p.total;
  return out;
}

}  // namespace marrowby_lib::index
