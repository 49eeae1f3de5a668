// The masking of secrets and machine identity the team reporting applies (findings/redact.h).
#pragma once

#include "findings/redact.h"

namespace rookhollow::feedback {

using findings::redact_value;
using findings::Redactor;
using findings::SecretShapes;
using findings::user_re;

}  // namespace rookhollow::feedback
