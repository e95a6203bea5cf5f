#include "curl/library.h"

#include <dlfcn.h>

#include <string>

namespace brenlow::curl {
namespace {

template <class Fn>
bool Bind(void* handle, const char* name, Fn& fn, std::string& missing) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

Result<const CurlLibrary*> Load() {
  // Never closed: the library's own threads and handles may outlive any
  // caller.
  void* handle = dlopen(kCurlLibraryFile, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("cannot load libcurl: ") + (why != nullptr ? why : kCurlLibraryFile),
                ErrorKind::kEnvironment);
  }
  static CurlLibrary lib;
  std::string missing;
  Bind(handle, "curl_global_init", lib.global_init, missing);
  Bind(handle, "curl_easy_init", lib.easy_init, missing);
  Bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing);
  Bind(handle, "curl_easy_reset", lib.easy_reset, missing);
  Bind(handle, "curl_easy_setopt", lib.easy_setopt, missing);
  Bind(handle, "curl_easy_perform", lib.easy_perform, missing);
  Bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing);
  Bind(handle, "curl_easy_strerror", lib.easy_strerror, missing);
  Bind(handle, "curl_slist_append", lib.slist_append, missing);
  Bind(handle, "curl_slist_free_all", lib.slist_free_all, missing);
  Bind(handle, "curl_getdate", lib.getdate, missing);
  Bind(handle, "curl_url", lib.url, missing);
  Bind(handle, "curl_url_set", lib.url_set, missing);
  Bind(handle, "curl_url_get", lib.url_get, missing);
  Bind(handle, "curl_url_cleanup", lib.url_cleanup, missing);
  Bind(handle, "curl_free", lib.free, missing);
  if (!missing.empty()) {
    return Fail(std::string("cannot load libcurl: ") + kCurlLibraryFile + " has no " + missing,
                ErrorKind::kEnvironment);
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace brenlow::curl
