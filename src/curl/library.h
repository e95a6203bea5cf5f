// libcurl, loaded the first time a client (the ACME client, `join`) needs
// it: its thirty-odd shared libraries would otherwise cost every command,
// `version` included, half its start-up time, and an idle server 4 MB.
// Thread-safe: the library is loaded once, and the table never changes.
#pragma once

#include <curl/curl.h>

#include "util/error.h"

namespace brenlow::curl {

// The file loaded: the name of the ABI that curl/curl.h describes.
inline constexpr const char* kCurlLibraryFile = "libcurl.so.4";

// The libcurl functions the clients call, with libcurl's own types.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_getdate) getdate;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_free) free;
};

// Returns libcurl, loading it on the first call (thread-safe; the outcome
// of that call is kept), or why it cannot be loaded: "cannot load libcurl:
// <reason>" (kEnvironment: the machine lacks the library).
[[nodiscard]] Result<const CurlLibrary*> Curl();

}  // namespace brenlow::curl
