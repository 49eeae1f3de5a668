// The built-in indicator database, parsed once per process.
#pragma once

#include "fuzz/fuzz.h"
#include "iocs/iocs.h"

namespace rookhollow::fuzz {

inline const iocs::IOCsPtr& Bundled() {
  static const iocs::IOCsPtr p = [] {
    auto parsed = iocs::Parse(iocs::Bundled(), "bundled");
    if (!parsed) Fail("the built-in indicator file does not parse", parsed.error().message);
    return *parsed;
  }();
  return p;
}

}  // namespace rookhollow::fuzz
