// Loads one of AFL++'s GCC plugins into a g++ of the same release but another build.
//
// GCC refuses a plugin whose recorded configuration differs from its own in any byte, and
// Debian's afl++ records the g++ it was built with (12.2.0-14) while the system may carry a
// later build of the same release (12.2.0-14+deb12u1, an AArch64-only fix). This loader is
// built against the installed g++, so GCC accepts it; it then opens the real plugin
// (RH_AFL_PLUGIN) and hands it GCC's version record with the configuration text the plugin
// was built for. Only the configuration text is replaced: the release, date and revision must
// match, or the real plugin still refuses.

#include <dlfcn.h>
#include <gcc-plugin.h>
#include <plugin-version.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#ifndef RH_AFL_PLUGIN
#error "RH_AFL_PLUGIN names the plugin to load"
#endif

int plugin_is_GPL_compatible = 1;

namespace {

// The configure command line recorded in the plugin's read-only data.
std::string recorded_configuration(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const size_t at = bytes.find("../src/configure ");
  if (at == std::string::npos) return {};
  return std::string(bytes.c_str() + at);
}

}  // namespace

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  static const std::string configuration = recorded_configuration(RH_AFL_PLUGIN);
  void* real = dlopen(RH_AFL_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  if (real == nullptr) {
    std::fprintf(stderr, "afl plugin loader: %s\n", dlerror());
    return 1;
  }
  using Init = int (*)(struct plugin_name_args*, struct plugin_gcc_version*);
  auto init = reinterpret_cast<Init>(dlsym(real, "plugin_init"));
  if (init == nullptr) {
    std::fprintf(stderr, "afl plugin loader: no plugin_init in %s\n", RH_AFL_PLUGIN);
    return 1;
  }
  static struct plugin_gcc_version recorded = *version;
  if (!configuration.empty()) recorded.configuration_arguments = configuration.c_str();
  return init(info, &recorded);
}
