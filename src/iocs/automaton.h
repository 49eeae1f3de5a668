// A byte-level Aho-Corasick automaton: finds which of many strings occur in a text in one pass.
//
// Patterns are matched with ASCII letters folded to lower case; a pattern added as exact is
// confirmed byte for byte at each candidate position, so the answer is an exact substring test.
// The automaton is a dense table over byte classes (bytes that no pattern tells apart share a
// column), built once and only read afterwards, so Scan is safe from several threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rookhollow::iocs {

class Automaton {
 public:
  // Adds a pattern and returns its id (ids count from 0 in the order of Add).
  int Add(std::string_view pattern, bool exact);
  // Bytes the scan steps over as if the text did not hold them (before Build; no pattern may
  // hold one). A pattern then occurs where the text with those bytes removed holds it.
  void Skip(std::string_view bytes);
  // Builds the table; false when it would need more than max_entries cells, or when bytes are
  // skipped and a pattern is exact or holds one.
  bool Build(size_t max_entries);
  size_t size() const { return patterns_.size(); }

  // Calls f(id) once for each pattern that occurs in text, empty patterns first, the others in
  // no fixed order. f returns false to stop the scan.
  template <class F>
  void Scan(std::string_view text, F&& f) const;
  // Whether pattern `id` occurs in text as Scan finds it, decided around each occurrence of the
  // pattern's byte at index `at` (a rare byte makes this far cheaper than a scan) with the
  // pattern's byte beside it next to it; nullopt once that has occurred more than `max_tries`
  // times. Needs no table.
  std::optional<bool> Occurs(std::string_view text, int id, size_t at, size_t max_tries) const;

 private:
  struct Pattern {
    std::string bytes;  // as added
    bool exact = false;
  };
  static unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  }

  // A text is scanned as up to eight interleaved parts of at least kPartMin bytes each.
  static constexpr size_t kPartMin = 128;

  // Scans text as K parts side by side (see Scan); false when f stopped the scan.
  template <size_t K, class Report, class Run>
  bool scan_parts(const unsigned char* p, size_t n, Report& report, Run& run) const;

  std::vector<Pattern> patterns_;
  size_t longest_ = 1;      // bytes of the longest pattern, at least 1
  std::vector<int> empty_;  // ids of empty patterns
  bool skipped_[256] = {};
  bool skips_ = false;
  bool spaces_only_ = true;  // every skipped byte is one-byte white space (IsPairSpace)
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
  const uint32_t* next = next_.data();
  // The patterns that end at byte i, reached in `cell`; false when f stops the scan.
  auto report = [&](size_t i, uint32_t cell) {
    const uint32_t s = cell >> shift_;
    for (uint32_t k = out_at_[s]; k < out_at_[s + 1]; ++k) {
      const int id = out_ids_[k];
      if (seen[static_cast<size_t>(id)]) continue;
      const Pattern& pat = patterns_[static_cast<size_t>(id)];
      const size_t len = pat.bytes.size();
      if (pat.exact && std::memcmp(p + i + 1 - len, pat.bytes.data(), len) != 0) continue;
      seen[static_cast<size_t>(id)] = 1;
      if (!f(id)) return false;
    }
    return true;
  };
  // Runs the automaton over [from, to) from `cell`; false when f stopped the scan.
  auto run = [&](size_t from, size_t to, uint32_t cell) {
    // `cell` by value, so that it stays in a register.
    for (size_t i = from; i < to; ++i) {
      cell = next[(cell & ~uint32_t{1}) + class_of_[p[i]]];
      if ((cell & 1) != 0 && !report(i, cell)) return false;
    }
    return true;
  };
  const size_t n = text.size();
  // Parts of at least kPartMin bytes, and never shorter than the longest pattern.
  const size_t parts = n / std::max(kPartMin, longest_);
  if (parts >= 8) {
    scan_parts<8>(p, n, report, run);
  } else if (parts >= 4) {
    scan_parts<4>(p, n, report, run);
  } else if (parts >= 2) {
    scan_parts<2>(p, n, report, run);
  } else {
    run(0, n, 0);
  }
}

template <size_t K, class Report, class Run>
// The lanes stay in general registers: vectorised, each step shuffles them through SSE.
__attribute__((optimize("no-tree-vectorize"))) bool Automaton::scan_parts(const unsigned char* p,
                                                                          size_t n, Report& report,
                                                                          Run& run) const {
  // The text is cut into K parts scanned side by side, so that the table lookups of one overlap
  // those of the others. Each part starts from the root; every part but the last runs on for
  // the longest pattern less one byte into the next, so each occurrence ends inside a part that
  // holds all of it.
  const uint32_t* next = next_.data();
  const size_t part = n / K;
  uint32_t cell[K] = {};
  for (size_t step = 0; step < part; ++step) {
    uint32_t any = 0;
    for (size_t k = 0; k < K; ++k) {
      cell[k] = next[(cell[k] & ~uint32_t{1}) + class_of_[p[k * part + step]]];
      any |= cell[k];
    }
    if ((any & 1) == 0) continue;
    for (size_t k = 0; k < K; ++k) {
      if ((cell[k] & 1) != 0 && !report(k * part + step, cell[k])) return false;
    }
  }
  for (size_t k = 0; k < K; ++k) {
    size_t end = k + 1 == K ? n : std::min(n, (k + 1) * part + longest_ - 1);
    if (skips_ && k + 1 < K) {
      // On for that many bytes that are not skipped.
      end = (k + 1) * part;
      for (size_t left = longest_ - 1; left > 0 && end < n; ++end) {
        if (!skipped_[p[end]]) --left;
      }
    }
    if (!run((k + 1) * part, end, cell[k])) return false;
  }
  return true;
}

}  // namespace rookhollow::iocs
