// The places in a text where a literal may stand, found sixteen bytes at a time where the CPU
// allows: a byte of the literal together with the byte beside it, which passes over most places
// where a common byte alone would stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The 32-byte blocks not on Windows: its ABI leaves the stack 16-byte aligned, and GCC spills
// wider vectors as if it were aligned for them.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define RH_PAIR_AVX2 1
#include <immintrin.h>
#endif

namespace rookhollow::iocs {

// The one-byte white space a search that steps over it may find beside a byte: " \t\n\v\f\r".
inline bool IsPairSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

namespace bytes_detail {

#if defined(RH_PAIR_AVX2)
inline bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

// EachPairAt's blocks of 32 bytes from `i` on; the index after the last block, or nullopt when f
// stopped.
template <class F>
__attribute__((target("avx2"))) std::optional<size_t> pairs_avx2(const unsigned char* p, size_t n,
                                                                 size_t i, unsigned char a,
                                                                 unsigned char b, unsigned char c,
                                                                 unsigned char d, bool ahead,
                                                                 bool spaces, F& f) {
  const __m256i va = _mm256_set1_epi8(static_cast<char>(a));
  const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
  const __m256i vc = _mm256_set1_epi8(static_cast<char>(c));
  const __m256i vd = _mm256_set1_epi8(static_cast<char>(d));
  const __m256i blank = _mm256_set1_epi8(' ');
  const __m256i tab = _mm256_set1_epi8('\t');
  const __m256i four = _mm256_set1_epi8(4);
  for (; i + 32 + (ahead ? 1 : 0) <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i w =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + (ahead ? i + 1 : i - 1)));
    const __m256i at = _mm256_or_si256(_mm256_cmpeq_epi8(v, va), _mm256_cmpeq_epi8(v, vb));
    __m256i by = _mm256_or_si256(_mm256_cmpeq_epi8(w, vc), _mm256_cmpeq_epi8(w, vd));
    if (spaces) {
      const __m256i ctl = _mm256_cmpeq_epi8(_mm256_max_epu8(_mm256_sub_epi8(w, tab), four), four);
      by = _mm256_or_si256(by, _mm256_or_si256(_mm256_cmpeq_epi8(w, blank), ctl));
    }
    auto mask = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(at, by)));
    while (mask != 0) {
      if (!f(i + static_cast<size_t>(__builtin_ctz(mask)))) return std::nullopt;
      mask &= mask - 1;
    }
  }
  return i;
}
#endif

}  // namespace bytes_detail

// Calls f(i), in text order from `from` on, for each index i whose byte is `a` or `b` and whose
// neighbour (the byte at i + 1 when `ahead`, else at i - 1) is `c` or `d`, or white space
// (IsPairSpace) when `spaces`. An index without that neighbour is passed over. f returns false to
// stop; false when f stopped.
template <class F>
bool EachPairAt(std::string_view text, size_t from, unsigned char a, unsigned char b,
                unsigned char c, unsigned char d, bool ahead, bool spaces, F&& f) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = ahead || from > 0 ? from : 1;
  auto near = [&](size_t at) {
    const unsigned char x = p[ahead ? at + 1 : at - 1];
    return x == c || x == d || (spaces && IsPairSpace(x));
  };
#if defined(RH_PAIR_AVX2)
  if (bytes_detail::have_avx2()) {
    const auto end = bytes_detail::pairs_avx2(p, n, i, a, b, c, d, ahead, spaces, f);
    if (!end) return false;
    i = *end;
  }
#endif
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(static_cast<char>(a));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  const __m128i vc = _mm_set1_epi8(static_cast<char>(c));
  const __m128i vd = _mm_set1_epi8(static_cast<char>(d));
  const __m128i blank = _mm_set1_epi8(' ');
  const __m128i tab = _mm_set1_epi8('\t');
  const __m128i four = _mm_set1_epi8(4);
  // The neighbours of bytes i..i+15 lie at i+1..i+16 (ahead) or i-1..i+14.
  for (; i + 16 + (ahead ? 1 : 0) <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i w =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (ahead ? i + 1 : i - 1)));
    const __m128i at = _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb));
    __m128i by = _mm_or_si128(_mm_cmpeq_epi8(w, vc), _mm_cmpeq_epi8(w, vd));
    if (spaces) {
      // '\t' to '\r' as one range: w - '\t' is at most 4, unsigned.
      const __m128i ctl = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(w, tab), four), four);
      by = _mm_or_si128(by, _mm_or_si128(_mm_cmpeq_epi8(w, blank), ctl));
    }
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(at, by)));
    while (mask != 0) {
      if (!f(i + static_cast<size_t>(__builtin_ctz(mask)))) return false;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n; ++i) {
    if (!ahead || i + 1 < n) {
      if ((p[i] == a || p[i] == b) && near(i) && !f(i)) return false;
    }
  }
  return true;
}

}  // namespace rookhollow::iocs
