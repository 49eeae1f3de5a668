#include "iocs/automaton.h"

#include <algorithm>
#include <limits>

#include "iocs/bytes.h"

namespace rookhollow::iocs {

int Automaton::Add(std::string_view pattern, bool exact) {
  const int id = static_cast<int>(patterns_.size());
  patterns_.push_back({std::string(pattern), exact});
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
  return true;
}

}  // namespace rookhollow::iocs
