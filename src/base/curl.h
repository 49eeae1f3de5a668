// libcurl, loaded the first time a request or a URL needs it: a command that makes no request
// starts without mapping it and the two dozen libraries it needs (several milliseconds at every
// start).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace rookhollow::base::curl {

// The calls this program makes.
struct Api {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// The library, loaded and initialised once (safe from several threads); an error when it is
// missing.
Result<const Api*> Load();

// A URL as libcurl reads it.
class Url {
 public:
  // Read with curl_url_set's `flags`; nullopt when libcurl refuses it (or it holds a NUL), an
  // error when libcurl cannot be loaded.
  static Result<std::optional<Url>> Parse(std::string_view url, unsigned int flags);
  // A part of it, "" when it has none.
  std::string Part(CURLUPart what) const;

 private:
  struct Free {
    const Api* api;
    void operator()(CURLU* u) const { api->url_cleanup(u); }
  };
  std::unique_ptr<CURLU, Free> u_;
};

}  // namespace rookhollow::base::curl
