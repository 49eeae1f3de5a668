// Linked into every test program: host names resolve through the hosts-format file
// ROOKHOLLOW_RESOLVE_FILE, never through the network. A test that wants addresses for names
// installs a resolver in its platform::Info or points the variable at a file of its own.
#include <cstdlib>

namespace {

const bool no_dns = [] { return ::setenv("ROOKHOLLOW_RESOLVE_FILE", "/dev/null", 0) == 0; }();

}  // namespace
