// Records the syncs, renames and removals of the durable file set (fs::OnDurableStep) while it
// lives, and tells whether some came in a given order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace rookhollow::testing {

class DurableSteps {
 public:
  DurableSteps() {
    base::fs::OnDurableStep = [this](std::string_view call, const std::string& path) {
      lines_.push_back(std::string(call) + " " + path);
    };
  }
  ~DurableSteps() { base::fs::OnDurableStep = nullptr; }
  DurableSteps(const DurableSteps&) = delete;
  DurableSteps& operator=(const DurableSteps&) = delete;

  // Whether each line ("<call> <path>"; one ending in "*" matches lines that start with the rest)
  // comes after the one before it.
  bool InOrder(const std::vector<std::string>& want) const {
    size_t at = 0;
    for (const auto& w : want) {
      while (at < lines_.size() && !matches(w, lines_[at])) ++at;
      if (at == lines_.size()) return false;
      ++at;
    }
    return true;
  }
  // Whether any line matches `want`.
  bool Has(const std::string& want) const {
    for (const auto& l : lines_) {
      if (matches(want, l)) return true;
    }
    return false;
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static bool matches(std::string_view want, std::string_view line) {
    if (want.ends_with('*')) return line.starts_with(want.substr(0, want.size() - 1));
    return line == want;
  }
  std::vector<std::string> lines_;
};

}  // namespace rookhollow::testing
