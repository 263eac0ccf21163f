// The benchmarks' vocabulary: Debian's word list, sorted and without repeats, or a generated list of
// 100,000 lower-case words of 3 to 11 letters when the list is missing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace bench_support {

inline const std::vector<std::string>& words() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> w;
    std::ifstream in("/usr/share/dict/words");
    std::string line;
    while (std::getline(in, line)) w.push_back(line);
    if (w.empty()) {
      std::mt19937 rng(1);
      for (int i = 0; i < 100000; ++i) {
        std::string s(3 + rng() % 9, 'a');
        for (char& c : s) c = static_cast<char>('a' + rng() % 26);
        w.push_back(s);
      }
    }
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }();
  return list;
}

inline std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace bench_support
