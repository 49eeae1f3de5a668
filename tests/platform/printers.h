// Test printers for platform records.
#pragma once

#include <ostream>

#include "platform/platform.h"

namespace rookhollow::platform {

// gtest finds these overloads by argument-dependent lookup, so they must stay in the namespace of
// the record types. Failed matches then show readable fields instead of raw bytes.
inline void PrintTo(const Proc& p, std::ostream* os) {
  *os << "{" << p.PID << ", " << p.PPID << ", \"" << p.Name << "\", \"" << p.Cmd << "\"}";
}
inline void PrintTo(const Conn& c, std::ostream* os) {
  *os << "{" << c.IP << ", " << c.Port << ", " << c.PID << "}";
}
inline void PrintTo(const TcpEntry& e, std::ostream* os) {
  *os << "{" << e.State << ", " << e.RemoteIP << ", " << e.RemotePort << ", " << e.PID << "}";
}

}  // namespace rookhollow::platform
