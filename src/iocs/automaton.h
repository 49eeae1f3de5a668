// A byte-level Aho-Corasick automaton: finds which of many strings occur in a text in one pass.
//
// Patterns are matched with ASCII letters folded to lower case; a pattern added as exact is
// confirmed byte for byte at each candidate position, so the answer is an exact substring test.
// The automaton is a dense table over byte classes (bytes that no pattern tells apart share a
// column), built once and only read afterwards, so Scan is safe from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::iocs {

class Automaton {
 public:
  // Adds a pattern and returns its id (ids count from 0 in the order of Add).
  int Add(std::string_view pattern, bool exact);
  // Builds the table; false when it would need more than max_entries cells.
  bool Build(size_t max_entries);
  size_t size() const { return patterns_.size(); }

  // Calls f(id) once for each pattern that occurs in text, in the order their first occurrences
  // end; empty patterns first. f returns false to stop the scan.
  template <class F>
  void Scan(std::string_view text, F&& f) const;

 private:
  struct Pattern {
    std::string bytes;  // as added
    bool exact = false;
  };
  static unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  }

  std::vector<Pattern> patterns_;
  std::vector<int> empty_;  // ids of empty patterns
  unsigned char class_of_[256] = {};
  uint32_t shift_ = 1;  // a state's row holds 1 << shift_ cells, one per byte class
  // Cell (state << shift_) + class holds the next state's row offset, with bit 0 set when
  // patterns end there (itself or along its suffix links).
  std::vector<uint32_t> next_;
  std::vector<uint32_t> out_at_;  // state -> first index into out_ids_, out_at_[s+1] the end
  std::vector<int> out_ids_;      // every pattern id that ends at a state, suffixes included
};

template <class F>
void Automaton::Scan(std::string_view text, F&& f) const {
  std::vector<uint8_t> seen(patterns_.size(), 0);
  for (int id : empty_) {
    seen[static_cast<size_t>(id)] = 1;
    if (!f(id)) return;
  }
  if (next_.empty()) return;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  const uint32_t* next = next_.data();
  uint32_t cell = 0;
  for (size_t i = 0; i < n; ++i) {
    cell = next[(cell & ~uint32_t{1}) + class_of_[p[i]]];
    if ((cell & 1) == 0) continue;
    const uint32_t s = cell >> shift_;
    for (uint32_t k = out_at_[s]; k < out_at_[s + 1]; ++k) {
      const int id = out_ids_[k];
      if (seen[static_cast<size_t>(id)]) continue;
      const Pattern& pat = patterns_[static_cast<size_t>(id)];
      const size_t len = pat.bytes.size();
      if (pat.exact && std::memcmp(p + i + 1 - len, pat.bytes.data(), len) != 0) continue;
      seen[static_cast<size_t>(id)] = 1;
      if (!f(id)) return;
    }
  }
}

}  // namespace rookhollow::iocs
