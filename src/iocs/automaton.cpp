#include "iocs/automaton.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

#include "iocs/bytes.h"
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
// (Not on Windows: its ABI leaves the stack 16-byte aligned, and GCC spills wider vectors as
// if it were aligned for them.)
#define RH_VECTOR_SEARCH 1
// GCC 12 warns of the undefined vectors that its own intrinsics start from.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#endif

namespace rookhollow::iocs {

namespace {

// How rare each byte is in JavaScript sources, folded: about -log2 of its share (counted over
// popular npm packages; 24 for bytes seldom seen).
constexpr std::array<uint8_t, 256> kByteCost = {
    24, 23, 23, 23, 23, 23, 23, 22, 24, 8,  5,  24, 24, 9,  23, 23, 23, 23, 23, 23, 23, 23, 23, 23,
    23, 23, 22, 21, 23, 23, 23, 23, 2,  10, 6,  13, 9,  13, 10, 8,  7,  7,  7,  10, 6,  8,  6,  7,
    7,  7,  7,  8,  8,  8,  8,  9,  8,  9,  7,  7,  10, 7,  9,  10, 11, 24, 24, 24, 24, 24, 24, 24,
    24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 9,  9,  9,  12, 7,
    10, 5,  7,  5,  6,  4,  6,  7,  6,  5,  9,  8,  5,  6,  5,  5,  6,  8,  5,  5,  4,  6,  7,  7,
    7,  7,  9,  8,  9,  8,  15, 22, 10, 11, 11, 11, 13, 13, 13, 13, 12, 13, 13, 13, 13, 13, 13, 13,
    13, 13, 13, 13, 11, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13, 13, 12,
    13, 13, 13, 13, 13, 13, 12, 13, 13, 12, 13, 13, 13, 13, 13, 13, 12, 13, 13, 13, 12, 12, 12, 12,
    24, 24, 13, 12, 13, 14, 18, 19, 20, 16, 21, 17, 18, 20, 14, 15, 12, 13, 17, 19, 20, 16, 17, 16,
    13, 13, 17, 16, 23, 24, 16, 22, 12, 13, 11, 10, 13, 11, 11, 11, 11, 11, 15, 14, 14, 15, 18, 13,
    14, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
};

// The window filter of the widest level: kFilters tables of 128 bytes, each bit standing for
// the windows that hash to it. A window's byte in table j is a GF(2)-linear mix of its three
// bytes by kMix[j]; its bit there is 3 bits of kSel[j] times the mix by kMix[kFilters].
constexpr size_t kFilters = 4;
constexpr uint64_t splitmix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
constexpr uint64_t kMix[kFilters + 1][3] = {
    {splitmix(1), splitmix(2), splitmix(3)},    {splitmix(4), splitmix(5), splitmix(6)},
    {splitmix(7), splitmix(8), splitmix(9)},    {splitmix(10), splitmix(11), splitmix(12)},
    {splitmix(13), splitmix(14), splitmix(15)},
};
constexpr uint64_t kSel[kFilters] = {splitmix(16), splitmix(17), splitmix(18), splitmix(19)};

// The byte matrix m times x over GF(2), as the affine instruction computes it: bit i of the
// result is the parity of x masked with byte 7 - i of m.
uint8_t affine(uint64_t m, uint8_t x) {
  uint8_t out = 0;
  for (int i = 0; i < 8; ++i) {
    const auto row = static_cast<uint8_t>(m >> (8 * (7 - i)));
    out |= static_cast<uint8_t>((std::popcount(static_cast<unsigned>(row & x)) & 1) << i);
  }
  return out;
}
uint8_t mix(const uint64_t (&m)[3], const unsigned char* w) {
  return affine(m[0], w[0]) ^ affine(m[1], w[1]) ^ affine(m[2], w[2]);
}

constexpr int kNoLimit = -1;
std::atomic<int> level_limit{kNoLimit};
std::atomic<uint64_t> hand_overs{0};

}  // namespace

int Automaton::Add(std::string_view pattern, bool exact) {
  const int id = static_cast<int>(patterns_.size());
  std::string folded(pattern);
  for (char& c : folded) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
  patterns_.push_back({std::string(pattern), std::move(folded), exact});
  longest_ = std::max(longest_, pattern.size());
  if (pattern.empty()) empty_.push_back(id);
  return id;
}

void Automaton::Skip(std::string_view bytes) {
  for (unsigned char c : bytes) {
    skipped_[c] = true;
    spaces_only_ = spaces_only_ && IsPairSpace(c);
  }
  skips_ = skips_ || !bytes.empty();
}

std::optional<bool> Automaton::Occurs(std::string_view text, int id, size_t at,
                                      size_t max_tries) const {
  const Pattern& pat = patterns_[static_cast<size_t>(id)];
  const std::string_view want = pat.bytes;
  if (want.empty()) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  auto same = [&](unsigned char c, char w) {
    const auto u = static_cast<unsigned char>(w);
    return pat.exact ? c == u : Fold(c) == Fold(u);
  };
  // Whether the pattern occurs with its byte `at` at p[i], read across skipped bytes.
  auto around = [&](size_t i) {
    size_t q = i;
    for (size_t j = at; j-- > 0;) {
      do {
        if (q == 0) return false;
        --q;
      } while (skipped_[p[q]]);
      if (!same(p[q], want[j])) return false;
    }
    q = i;
    for (size_t j = at + 1; j < want.size(); ++j) {
      do {
        if (++q >= n) return false;
      } while (skipped_[p[q]]);
      if (!same(p[q], want[j])) return false;
    }
    return true;
  };
  // The bytes that stand for the one at `at`: both cases of a letter unless exact.
  const auto b = static_cast<unsigned char>(want[at]);
  const unsigned char low = pat.exact ? b : Fold(b);
  const unsigned char high =
      !pat.exact && low >= 'a' && low <= 'z' ? static_cast<unsigned char>(low - 'a' + 'A') : low;
  size_t tries = 0;
  if (want.size() == 1 || (skips_ && !spaces_only_)) {
    const unsigned char forms[2] = {low, high};
    for (size_t f = 0; f < (low == high ? 1 : 2); ++f) {
      for (size_t i = 0; i < n; ++i) {
        const void* hit = std::memchr(p + i, forms[f], n - i);
        if (hit == nullptr) break;
        i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p);
        if (++tries > max_tries) return std::nullopt;
        if (around(i)) return true;
      }
    }
    return false;
  }
  // Only where the byte beside it (or white space the scan steps over) is the pattern's too.
  const bool ahead = at + 1 < want.size();
  const auto nb = static_cast<unsigned char>(want[ahead ? at + 1 : at - 1]);
  const unsigned char nb_low = pat.exact ? nb : Fold(nb);
  const unsigned char nb_high = !pat.exact && nb_low >= 'a' && nb_low <= 'z'
                                    ? static_cast<unsigned char>(nb_low - 'a' + 'A')
                                    : nb_low;
  std::optional<bool> found = false;
  EachPairAt(text, 0, low, high, nb_low, nb_high, ahead, skips_, [&](size_t i) {
    if (++tries > max_tries) {
      found.reset();
      return false;
    }
    if (!around(i)) return true;
    found = true;
    return false;
  });
  return found;
}

bool Automaton::Build(size_t max_entries) {
  windows_ready_ = false;
  next_.clear();
  out_at_.clear();
  out_ids_.clear();
  if (skips_) {
    for (const auto& pat : patterns_) {
      if (pat.exact) return false;  // confirmed against the bytes as they are
      for (unsigned char c : pat.bytes) {
        if (skipped_[c] || skipped_[Fold(c)]) return false;
      }
    }
  }

  // Byte classes: one per folded byte that some pattern holds; every other byte is class 0.
  uint32_t classes = 1;
  std::fill(std::begin(class_of_), std::end(class_of_), 0);
  size_t total = 0;
  for (const auto& pat : patterns_) {
    total += pat.bytes.size();
    for (unsigned char c : pat.bytes) {
      const unsigned char f = Fold(c);
      if (class_of_[f] == 0) class_of_[f] = static_cast<unsigned char>(classes++);
    }
  }
  for (int c = 'A'; c <= 'Z'; ++c) class_of_[c] = class_of_[Fold(static_cast<unsigned char>(c))];
  if (total == 0) return true;
  // Skipped bytes share a class whose cells leave the state as it is.
  uint32_t skip_class = 0;
  if (skips_) {
    skip_class = classes++;
    for (int c = 0; c < 256; ++c) {
      if (skipped_[c]) class_of_[c] = static_cast<unsigned char>(skip_class);
    }
  }
  const size_t max_states = total + 1;
  shift_ = 1;
  while ((uint32_t{1} << shift_) < classes) ++shift_;
  if (max_states > (max_entries >> shift_) || max_states > (uint32_t{0xFFFFFFFF} >> shift_)) {
    return false;
  }

  // The trie.
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> next;
  next.reserve(max_states * classes);
  next.assign(classes, kNone);
  std::vector<std::vector<int>> ends(1);
  for (size_t id = 0; id < patterns_.size(); ++id) {
    const auto& bytes = patterns_[id].bytes;
    if (bytes.empty()) continue;
    uint32_t s = 0;
    for (unsigned char c : bytes) {
      uint32_t& t = next[s * classes + class_of_[c]];
      if (t == kNone) {
        t = static_cast<uint32_t>(ends.size());
        ends.emplace_back();
        next.resize(next.size() + classes, kNone);
      }
      s = next[s * classes + class_of_[c]];
    }
    ends[s].push_back(static_cast<int>(id));
  }
  const size_t states = ends.size();

  // Breadth-first: suffix links, full transitions and merged outputs.
  std::vector<uint32_t> fail(states, 0);
  std::vector<uint32_t> order;
  order.reserve(states);
  for (uint32_t c = 0; c < classes; ++c) {
    uint32_t& t = next[c];
    if (t == kNone) {
      t = 0;
    } else {
      fail[t] = 0;
      order.push_back(t);
    }
  }
  for (size_t q = 0; q < order.size(); ++q) {
    const uint32_t s = order[q];
    for (uint32_t c = 0; c < classes; ++c) {
      uint32_t& t = next[s * classes + c];
      const uint32_t via_fail = next[fail[s] * classes + c];
      if (t == kNone) {
        t = via_fail;
      } else {
        fail[t] = via_fail;
        order.push_back(t);
      }
    }
  }

  // Outputs of a state: its own patterns, then those of its suffix link (already complete, as
  // the link is nearer the root).
  std::vector<std::vector<int>> outs(states);
  for (uint32_t s : order) {
    outs[s] = ends[s];
    const auto& inherited = outs[fail[s]];
    outs[s].insert(outs[s].end(), inherited.begin(), inherited.end());
  }
  out_at_.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) {
    out_at_[s] = static_cast<uint32_t>(out_ids_.size());
    out_ids_.insert(out_ids_.end(), outs[s].begin(), outs[s].end());
  }
  out_at_[states] = static_cast<uint32_t>(out_ids_.size());

  // The scan table: rows of 1 << shift_ cells holding row offsets and the output bit.
  const uint32_t row = uint32_t{1} << shift_;
  std::vector<uint32_t> table(states * row, 0);
  for (size_t s = 0; s < states; ++s) {
    for (uint32_t c = 0; c < classes; ++c) {
      const uint32_t t = next[s * classes + c];
      table[s * row + c] = (t << shift_) | (outs[t].empty() ? 0 : 1);
    }
    if (skips_) table[s * row + skip_class] = static_cast<uint32_t>(s) << shift_;
  }
  next_ = std::move(table);
  if (!skips_) BuildWindows();
  return true;
}

void Automaton::BuildWindows() {
  std::vector<std::pair<uint32_t, Window>> keyed;  // by Hash
  std::vector<Short> shorts;
  for (size_t id = 0; id < patterns_.size(); ++id) {
    const std::string& f = patterns_[id].folded;
    const auto* b = reinterpret_cast<const unsigned char*>(f.data());
    if (f.empty()) continue;
    if (f.size() < 3) {
      shorts.push_back({static_cast<int>(id),
                        static_cast<uint32_t>(f.size()),
                        {b[0], f.size() > 1 ? b[1] : uint8_t{0}}});
      continue;
    }
    size_t best = 0, best_cost = 0;
    for (size_t o = 0; o + 3 <= f.size(); ++o) {
      const size_t cost = size_t{kByteCost[b[o]]} + kByteCost[b[o + 1]] + kByteCost[b[o + 2]];
      if (cost > best_cost) best = o, best_cost = cost;
    }
    const uint32_t h = Hash(b + best);
    keyed.push_back({h, {static_cast<int>(id), static_cast<uint32_t>(best), h}});
  }
  if (shorts.size() > kMaxShort || keyed.size() > kMaxWindows) return;
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  bits_.assign(size_t{1} << 11, 0);
  for (const auto& [h, w] : keyed) bits_[h >> 5] |= uint32_t{1} << (h & 31);
  rank_.assign(bits_.size(), 0);
  uint32_t set = 0;
  for (size_t i = 0; i < bits_.size(); ++i) {
    rank_[i] = set;
    set += static_cast<uint32_t>(std::popcount(bits_[i]));
  }
  bucket_at_.clear();
  windows_.clear();
  for (size_t k = 0; k < keyed.size(); ++k) {
    if (k == 0 || keyed[k].first != keyed[k - 1].first) {
      bucket_at_.push_back(static_cast<uint32_t>(windows_.size()));
    }
    windows_.push_back(keyed[k].second);
  }
  bucket_at_.push_back(static_cast<uint32_t>(windows_.size()));
  filter_keys_.clear();
  for (const Window& w : windows_) {
    const auto* b = reinterpret_cast<const unsigned char*>(
        patterns_[static_cast<size_t>(w.id)].folded.data() + w.offset);
    const uint8_t sel = mix(kMix[kFilters], b);
    for (size_t j = 0; j < kFilters; ++j) {
      filter_keys_.push_back(static_cast<uint8_t>(mix(kMix[j], b) & 127));
      filter_keys_.push_back(static_cast<uint8_t>(1u << (affine(kSel[j], sel) & 7)));
    }
  }
  filter_.assign(kFilterBytes, 0);
  LiveFilter(bits_.data(), filter_.data());
  shorts_ = std::move(shorts);
  windows_ready_ = true;
}

void Automaton::LiveFilter(const uint32_t* bits, uint8_t* out) const {
  std::fill(out, out + kFilterBytes, 0);
  for (size_t k = 0; k < windows_.size(); ++k) {
    const uint32_t h = windows_[k].hash;
    if (((bits[h >> 5] >> (h & 31)) & 1) == 0) continue;
    const uint8_t* key = filter_keys_.data() + k * 2 * kFilters;
    for (size_t j = 0; j < kFilters; ++j) out[j * 128 + key[2 * j]] |= key[2 * j + 1];
  }
}

bool Automaton::Supports(Level level) {
  switch (level) {
    case Level::kScalar:
      return true;
#ifdef RH_VECTOR_SEARCH
    case Level::kAVX512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni");
#endif
    default:
      return false;
  }
}

void Automaton::LimitLevel(std::optional<Level> level) {
  level_limit.store(level ? static_cast<int>(*level) : kNoLimit, std::memory_order_relaxed);
}

uint64_t Automaton::HandOvers() { return hand_overs.load(std::memory_order_relaxed); }

void Automaton::NoteHandOver() { hand_overs.fetch_add(1, std::memory_order_relaxed); }

Automaton::Level Automaton::Current() {
  static const Level widest = Supports(Level::kAVX512) ? Level::kAVX512 : Level::kScalar;
  const int limit = level_limit.load(std::memory_order_relaxed);
  if (limit == kNoLimit) return widest;
  return static_cast<Level>(std::min(limit, static_cast<int>(widest)));
}

namespace {

// The search state the vector loops read.
struct WindowSearch {
  const uint8_t* filter;
  const unsigned char* short_b0;
  const unsigned char* short_b1;
  const uint32_t* short_len;
  size_t shorts;
};

#ifdef RH_VECTOR_SEARCH

#define RH_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

// Bytes of v with A-Z folded to a-z.
RH_AVX512 inline __m512i fold512(__m512i v) {
  const __mmask64 upper =
      _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('A')), _mm512_set1_epi8(25));
  return _mm512_mask_add_epi8(v, upper, v, _mm512_set1_epi8(0x20));
}

// Each byte of x times the byte matrix a.
RH_AVX512 inline __m512i times512(__m512i x, uint64_t a) {
  return _mm512_gf2p8affine_epi64_epi8(x, _mm512_set1_epi64(static_cast<long long>(a)), 0);
}

RH_AVX512 inline __m512i mix512(__m512i f0, __m512i f1, __m512i f2, const uint64_t (&m)[3]) {
  return _mm512_ternarylogic_epi64(times512(f0, m[0]), times512(f1, m[1]), times512(f2, m[2]),
                                   0x96);
}

// The filter's tables, in registers.
struct Tables512 {
  __m512i low[kFilters], high[kFilters];
};

// Bits of the 64 positions from q that may start a window or a short pattern (q + 66 readable).
RH_AVX512 inline uint64_t block512(const WindowSearch& s, const Tables512& t,
                                   const unsigned char* q) {
  const __m512i f0 = fold512(_mm512_loadu_si512(q));
  const __m512i f1 = fold512(_mm512_loadu_si512(q + 1));
  const __m512i f2 = fold512(_mm512_loadu_si512(q + 2));
  const __m512i sel = mix512(f0, f1, f2, kMix[kFilters]);
  const __m512i bit_of = _mm512_set1_epi64(0x8040201008040201ll);
  uint64_t m = ~uint64_t{0};
  for (size_t j = 0; j < kFilters; ++j) {
    const __m512i at = mix512(f0, f1, f2, kMix[j]);
    const __m512i bit = _mm512_permutexvar_epi8(times512(sel, kSel[j]), bit_of);
    m &= _mm512_test_epi8_mask(_mm512_permutex2var_epi8(t.low[j], at, t.high[j]), bit);
  }
  for (size_t k = 0; k < s.shorts; ++k) {
    const uint64_t first =
        _mm512_cmpeq_epi8_mask(f0, _mm512_set1_epi8(static_cast<char>(s.short_b0[k])));
    m |= s.short_len[k] == 1 ? first
                             : first & _mm512_cmpeq_epi8_mask(
                                           f1, _mm512_set1_epi8(static_cast<char>(s.short_b1[k])));
  }
  return m;
}

RH_AVX512 size_t candidates512(const WindowSearch& s, const unsigned char* p, size_t n, size_t& i,
                               size_t to, uint32_t* out, size_t from) {
  Tables512 t;
  for (size_t j = 0; j < kFilters; ++j) {
    t.low[j] = _mm512_loadu_si512(s.filter + j * 128);
    t.high[j] = _mm512_loadu_si512(s.filter + j * 128 + 64);
  }
  size_t count = 0;
  auto emit = [&](uint64_t m) {
    for (; m != 0; m &= m - 1) {
      out[count++] = static_cast<uint32_t>(i - from + static_cast<size_t>(std::countr_zero(m)));
    }
  };
  for (; i + 64 <= to && i + 66 <= n; i += 64) emit(block512(s, t, p + i));
  // The last positions, from a copy padded with NULs (what they seem to start, the
  // confirmation turns down).
  while (i < to) {
    unsigned char pad[130] = {};
    std::memcpy(pad, p + i, std::min<size_t>(n - i, sizeof pad));
    const size_t left = to - i;
    emit(block512(s, t, pad) & (left >= 64 ? ~uint64_t{0} : (uint64_t{1} << left) - 1));
    i += std::min<size_t>(left, 64);
  }
  return count;
}

#endif  // RH_VECTOR_SEARCH

}  // namespace

size_t Automaton::Candidates(Level level, const unsigned char* p, size_t n, size_t from, size_t to,
                             const uint32_t* bits, const uint8_t* filter, const uint8_t* seen,
                             uint32_t* out) const {
  // The short patterns not yet found.
  unsigned char b0[kMaxShort], b1[kMaxShort];
  uint32_t len[kMaxShort];
  size_t shorts = 0;
  for (const Short& sh : shorts_) {
    if (seen[static_cast<size_t>(sh.id)]) continue;
    b0[shorts] = sh.b[0];
    b1[shorts] = sh.b[1];
    len[shorts++] = sh.len;
  }
  size_t i = from, count = 0;
#ifdef RH_VECTOR_SEARCH
  if (level == Level::kAVX512) {
    count = candidates512({filter, b0, b1, len, shorts}, p, n, i, to, out, from);
  }
#else
  (void)level, (void)filter, (void)b1, (void)len;
#endif
  // The positions the vectors leave, by the bitmap.
  for (; i < to; ++i) {
    bool hit = false;
    if (i + 2 < n) {
      const uint32_t h = Hash(p + i);
      hit = ((bits[h >> 5] >> (h & 31)) & 1) != 0;
    }
    for (size_t k = 0; k < shorts && !hit; ++k) hit = Fold(p[i]) == b0[k];
    if (hit) out[count++] = static_cast<uint32_t>(i - from);
  }
  return count;
}

}  // namespace rookhollow::iocs
