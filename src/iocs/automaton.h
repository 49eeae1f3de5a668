// A byte-level Aho-Corasick automaton: finds which of many strings occur in a text in one pass.
//
// Patterns are matched with ASCII letters folded to lower case; a pattern added as exact is
// confirmed byte for byte at each candidate position, so the answer is an exact substring test.
// The automaton is a dense table over byte classes (bytes that no pattern tells apart share a
// column), built once and only read afterwards, so Scan is safe from several threads.
//
// Without skipped bytes, long texts are searched with vector instructions instead (when the CPU
// has them): each pattern of three or more bytes is looked for at one three-byte window (its
// rarest), whose folded bytes set one bit of a hashed bitmap and one bit in each of four small
// tables the vectors look up 64 positions at a time. Positions that pass all four, and those
// that start a one- or two-byte pattern, are confirmed against the patterns there; a pattern
// found is not looked for again, and a text where too many positions pass runs the table.
#pragma once

#include <algorithm>
#include <bit>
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

  // How Scan searches long texts: the table alone, or the window search with AVX-512 (with
  // VBMI and GFNI).
  enum class Level { kScalar, kAVX512 };
  // Whether this CPU (and build) runs a level.
  static bool Supports(Level level);
  // Tests: makes Scan search at most at `level` (nullopt: the widest supported).
  static void LimitLevel(std::optional<Level> level);
  // Tests: how many texts the window search has handed to the table so far.
  static uint64_t HandOvers();

 private:
  struct Pattern {
    std::string bytes;  // as added
    std::string folded;
    bool exact = false;
  };
  // A pattern looked for at the window that starts `offset` bytes into it.
  struct Window {
    int id;
    uint32_t offset;
    uint32_t hash;
  };
  // A pattern of one or two bytes, folded.
  struct Short {
    int id;
    uint32_t len;
    unsigned char b[2];
  };
  static unsigned char Fold(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
  }

  // A text is scanned as up to eight interleaved parts of at least kPartMin bytes each.
  static constexpr size_t kPartMin = 128;
  // Texts shorter than this run the table.
  static constexpr size_t kWindowMin = 256;
  // Positions searched at a time; past kCandidateMax candidates in one chunk, or kCheckMax
  // patterns compared at its candidates' windows (many patterns can share one), the rest of the
  // text runs the table.
  static constexpr size_t kChunk = 2048;
  static constexpr size_t kCandidateMax = kChunk / 16;
  static constexpr size_t kCheckMax = kChunk / 4;
  static constexpr size_t kMaxShort = 8;
  static constexpr size_t kMaxWindows = 2048;

  static uint32_t Hash(const unsigned char* s) {
    const uint32_t x = Fold(s[0]) | uint32_t{Fold(s[1])} << 8 | uint32_t{Fold(s[2])} << 16;
    return (x * 0x9E3779B1u) >> 16;
  }
  bool Same(const unsigned char* s, const Pattern& pat) const {
    const size_t len = pat.bytes.size();
    if (pat.exact) return std::memcmp(s, pat.bytes.data(), len) == 0;
    for (size_t j = 0; j < len; ++j) {
      if (Fold(s[j]) != static_cast<unsigned char>(pat.folded[j])) return false;
    }
    return true;
  }
  void BuildWindows();
  static void NoteHandOver();
  // The level Scan uses.
  static Level Current();
  // Writes to `out` the positions of [from, to) that may start a window hashed in `bits` (and
  // `filter`, the same windows' filter) or a short pattern not yet `seen`, less `from`; returns
  // how many.
  size_t Candidates(Level level, const unsigned char* p, size_t n, size_t from, size_t to,
                    const uint32_t* bits, const uint8_t* filter, const uint8_t* seen,
                    uint32_t* out) const;
  static constexpr size_t kFilterBytes = 512;
  // Writes the widest level's filter of the windows hashed in `bits` to out[kFilterBytes].
  void LiveFilter(const uint32_t* bits, uint8_t* out) const;

  // Scans text as K parts side by side (see Scan); false when f stopped the scan.
  template <size_t K, class Report, class Run>
  bool scan_parts(const unsigned char* p, size_t from, size_t n, Report& report, Run& run) const;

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

  // The window search (when windows_ready_).
  bool windows_ready_ = false;
  std::vector<uint32_t> bits_;       // 1 << 16 bits, by Hash of a window
  std::vector<uint32_t> rank_;       // by word of bits_: the bits set before it
  std::vector<uint32_t> bucket_at_;  // by set bit's rank: first index into windows_, then the end
  std::vector<Window> windows_;
  std::vector<uint8_t> filter_;       // the widest level's filter of every window
  std::vector<uint8_t> filter_keys_;  // by window: its byte and bit in each table
  std::vector<Short> shorts_;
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
  // Runs the table over [from, n), where `from` is 0 or a point past which no occurrence has
  // been looked for whose window starts at `from` or later.
  auto table = [&](size_t from) {
    from = from >= longest_ ? from - (longest_ - 1) : 0;
    // Parts of at least kPartMin bytes, and never shorter than the longest pattern.
    const size_t parts = (n - from) / std::max(kPartMin, longest_);
    if (parts >= 8) {
      scan_parts<8>(p, from, n, report, run);
    } else if (parts >= 4) {
      scan_parts<4>(p, from, n, report, run);
    } else if (parts >= 2) {
      scan_parts<2>(p, from, n, report, run);
    } else {
      run(from, n, 0);
    }
  };
  const Level level = windows_ready_ && n >= kWindowMin ? Current() : Level::kScalar;
  if (level == Level::kScalar) return table(0);

  // The windows' bits, less those of windows whose patterns are all found (copied once one is).
  const uint32_t* bits = bits_.data();
  std::vector<uint32_t> live;
  const uint8_t* filter = filter_.data();
  std::vector<uint8_t> live_filter;
  bool stale = false;  // live has lost a bit since live_filter was made
  // The patterns whose window or short form may start at i; false when f stops the scan.
  size_t checked = 0;  // patterns of shared windows compared at the candidates of this chunk
  auto confirm = [&](size_t i) {
    auto found = [&](int id, size_t at) {
      const Pattern& pat = patterns_[static_cast<size_t>(id)];
      if (at + pat.bytes.size() > n || !Same(p + at, pat)) return true;
      seen[static_cast<size_t>(id)] = 1;
      return f(id);
    };
    if (i + 2 < n) {
      const uint32_t h = Hash(p + i);
      const uint32_t word = bits[h >> 5], bit = h & 31;
      if (((word >> bit) & 1) != 0) {
        const uint32_t b =
            rank_[h >> 5] + std::popcount(bits_[h >> 5] & ((uint32_t{1} << bit) - 1));
        bool all = true;
        for (uint32_t k = bucket_at_[b]; k < bucket_at_[b + 1]; ++k) {
          const Window& w = windows_[k];
          if (seen[static_cast<size_t>(w.id)]) continue;
          ++checked;
          if (w.offset <= i && !found(w.id, i - w.offset)) return false;
          all = all && seen[static_cast<size_t>(w.id)];
        }
        if (all) {
          if (live.empty()) {
            live = bits_;
            bits = live.data();
          }
          live[h >> 5] &= ~(uint32_t{1} << bit);
          stale = true;
        }
      }
    }
    for (const Short& s : shorts_) {
      if (!seen[static_cast<size_t>(s.id)] && !found(s.id, i)) return false;
    }
    return true;
  };
  auto hand_over = [&](size_t from) {
    NoteHandOver();
    table(from);
  };
  uint32_t at[kChunk];
  for (size_t from = 0; from < n; from += kChunk) {
    const size_t to = std::min(n, from + kChunk);
    if (stale && level == Level::kAVX512) {
      live_filter.resize(kFilterBytes);
      LiveFilter(bits, live_filter.data());
      filter = live_filter.data();
      stale = false;
    }
    const size_t count = Candidates(level, p, n, from, to, bits, filter, seen.data(), at);
    if (count > kCandidateMax) return hand_over(from);
    checked = 0;
    for (size_t k = 0; k < count; ++k) {
      if (checked > kCheckMax) return hand_over(from + at[k]);
      if (!confirm(from + at[k])) return;
    }
  }
}

template <size_t K, class Report, class Run>
// The lanes stay in general registers: vectorised, each step shuffles them through SSE.
__attribute__((optimize("no-tree-vectorize"))) bool Automaton::scan_parts(const unsigned char* p,
                                                                          size_t from, size_t n,
                                                                          Report& report,
                                                                          Run& run) const {
  // The text is cut into K parts scanned side by side, so that the table lookups of one overlap
  // those of the others. Each part starts from the root; every part but the last runs on for
  // the longest pattern less one byte into the next, so each occurrence ends inside a part that
  // holds all of it.
  const uint32_t* next = next_.data();
  const size_t part = (n - from) / K;
  uint32_t cell[K] = {};
  for (size_t step = 0; step < part; ++step) {
    uint32_t any = 0;
    for (size_t k = 0; k < K; ++k) {
      cell[k] = next[(cell[k] & ~uint32_t{1}) + class_of_[p[from + k * part + step]]];
      any |= cell[k];
    }
    if ((any & 1) == 0) continue;
    for (size_t k = 0; k < K; ++k) {
      if ((cell[k] & 1) != 0 && !report(from + k * part + step, cell[k])) return false;
    }
  }
  for (size_t k = 0; k < K; ++k) {
    const size_t start = from + (k + 1) * part;
    size_t end = k + 1 == K ? n : std::min(n, start + longest_ - 1);
    if (skips_ && k + 1 < K) {
      // On for that many bytes that are not skipped.
      end = start;
      for (size_t left = longest_ - 1; left > 0 && end < n; ++end) {
        if (!skipped_[p[end]]) --left;
      }
    }
    if (!run(start, end, cell[k])) return false;
  }
  return true;
}

}  // namespace rookhollow::iocs
