// The private part of Remediator.
#pragma once

#include <string>

#include "remediate/remediate.h"
#include "ui/ui.h"

namespace rookhollow::remediate {

struct Remediator::Impl {
  ui::UI ui = ui::New(true, true);  // the scanner prints nothing
  std::string git_host;             // the host the token may be answered for, this repository
  std::string transport;            // the transport of this repository's clone URL
};

}  // namespace rookhollow::remediate
