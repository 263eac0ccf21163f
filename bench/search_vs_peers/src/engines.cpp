/*
 * Pairs a string for each engine with a function that makes it; the kestrow entries differ only in
 * thread count.
 */
#include "search_vs_peers/engines.h"

namespace search_vs_peers {

std::vector<EngineFactory> engine_factories() {
  return {
      {"kestrow", [] { return make_kestrow_engine(1); }},
      {"kestrow2", [] { return make_kestrow_engine(2); }},
      {"kestrow3", [] { return make_kestrow_engine(3); }},
      {"xapian", &make_xapian_engine},
      {"fts5", &make_fts5_engine},
  };
}

}  // namespace search_vs_peers
