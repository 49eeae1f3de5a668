/*
 * Loads libcurl at run time and reads URLs through it. Load runs open_library once and keeps the
 * outcome for the whole process; Url::Parse gets its function table there and stores it in the
 * handle's deleter, where Url::Part finds it again.
 */
#include "base/curl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <type_traits>

namespace rookhollow::base::curl {

namespace {

// The name the library is installed under (its ABI version).
constexpr const char* kLibrary = "libcurl.so.4";

Result<Api> open_library() {
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(std::string("http: libcurl is not available: ") + (why ? why : kLibrary));
  }
  Api api{};
  bool missing = false;
  // Casts the symbol to the type of the field it fills. A null is only noted here, so one check
  // after the last bind covers them all.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
    missing = missing || fn == nullptr;
  };
  bind(api.easy_init, "curl_easy_init");
  bind(api.easy_setopt, "curl_easy_setopt");
  bind(api.easy_perform, "curl_easy_perform");
  bind(api.easy_getinfo, "curl_easy_getinfo");
  bind(api.easy_cleanup, "curl_easy_cleanup");
  bind(api.easy_strerror, "curl_easy_strerror");
  bind(api.slist_append, "curl_slist_append");
  bind(api.slist_free_all, "curl_slist_free_all");
  bind(api.url, "curl_url");
  bind(api.url_set, "curl_url_set");
  bind(api.url_get, "curl_url_get");
  bind(api.url_cleanup, "curl_url_cleanup");
  bind(api.free, "curl_free");
  // Needed only during loading, so it stays out of Api.
  decltype(&::curl_global_init) global_init = nullptr;
  bind(global_init, "curl_global_init");
  if (missing) return Fail(std::string("http: ") + kLibrary + " lacks a call this program makes");
  // Kept loaded for the life of the process.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("http: libcurl failed to start");
  return api;
}

}  // namespace

// A failure is kept as well: later calls return the same error without another try. The pointer
// refers to the static and stays valid while the process runs.
Result<const Api*> Load() {
  static std::once_flag once;
  static Result<Api> loaded = Fail("http: libcurl not loaded");
  std::call_once(once, [] { loaded = open_library(); });
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

Result<std::optional<Url>> Url::Parse(std::string_view url, unsigned int flags) {
  auto api = Load();
  if (!api) return std::unexpected(api.error());
  Url out;
  out.u_ = std::unique_ptr<CURLU, Free>((*api)->url(), Free{*api});
  if (!out.u_) return Fail("http: out of memory");
  // c_str() would end the URL at an embedded NUL and libcurl would judge only the part before it,
  // so such a URL is refused first.
  if (url.find('\0') != std::string_view::npos ||
      (*api)->url_set(out.u_.get(), CURLUPART_URL, std::string(url).c_str(), flags) != CURLUE_OK) {
    return std::nullopt;
  }
  return out;
}

// Needs a Url that came from Parse, since the calls go through its deleter. libcurl allocates the
// text, so it is copied and then released with libcurl's own free.
std::string Url::Part(CURLUPart what) const {
  const Api* api = u_.get_deleter().api;
  char* v = nullptr;
  if (api->url_get(u_.get(), what, &v, 0) != CURLUE_OK || v == nullptr) return {};
  std::string s(v);
  api->free(v);
  return s;
}

}  // namespace rookhollow::base::curl
