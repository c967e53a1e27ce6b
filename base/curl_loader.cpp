/*
 * Loads libcurl at run time with dlopen and binds its functions into a CurlApi table, either for
 * one caller (loadCurlLibrary) or once for the process (curlApi). Only on its first call does
 * curlApi read the file name that setCurlLibraryFileForTesting stored under gFileMu. It then keeps
 * the table, or the failure, in a function-local static. curlLoaded asks only whether the library
 * is already mapped and never loads it.
 */
#include "base/curl_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace quillor {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

std::mutex gFileMu;
std::string gFile = kCurlLibrary;  // guarded by gFileMu

std::string dlText() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

}  // namespace

Result<CurlApi> loadCurlLibrary(const char* file) {
  void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return fail(dlText());
  CurlApi api;
  std::string missing;
  // bind records only the first missing name, so the error names one symbol, but it still assigns
  // every pointer, null where the symbol is missing.
  auto bind = [&](auto& fn, const char* name) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  bind(api.globalInit, "curl_global_init");
  bind(api.easyInit, "curl_easy_init");
  bind(api.easyCleanup, "curl_easy_cleanup");
  bind(api.easyReset, "curl_easy_reset");
  bind(api.easySetopt, "curl_easy_setopt");
  bind(api.easyGetinfo, "curl_easy_getinfo");
  bind(api.easyStrerror, "curl_easy_strerror");
  bind(api.multiInit, "curl_multi_init");
  bind(api.multiCleanup, "curl_multi_cleanup");
  bind(api.multiAddHandle, "curl_multi_add_handle");
  bind(api.multiRemoveHandle, "curl_multi_remove_handle");
  bind(api.multiPerform, "curl_multi_perform");
  bind(api.multiPoll, "curl_multi_poll");
  bind(api.multiWakeup, "curl_multi_wakeup");
  bind(api.multiInfoRead, "curl_multi_info_read");
  bind(api.multiStrerror, "curl_multi_strerror");
  bind(api.slistAppend, "curl_slist_append");
  bind(api.slistFreeAll, "curl_slist_free_all");
  // Any missing symbol fails the whole load and closes the library, so no partial table is
  // returned.
  if (!missing.empty()) {
    dlclose(lib);
    return failf("{}: no symbol {}", file, missing);
  }
  return api;
}

Result<const CurlApi*> curlApi() {
  // Loaded once; the library is never unloaded.
  static const Result<CurlApi> loaded = []() -> Result<CurlApi> {
    std::string file;
    {
      std::lock_guard<std::mutex> g(gFileMu);
      file = gFile;
    }
    auto api = loadCurlLibrary(file.c_str());
    if (!api) return api;
    // A failing curl_global_init becomes the process's kept failure as well.
    if (CURLcode rc = api->globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return failf("curl_global_init: {}", api->easyStrerror(rc));
    }
    return api;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

bool curlLoaded() {
  // With RTLD_NOLOAD, dlopen returns a handle only when the library is already mapped, and the
  // dlclose drops the reference that this dlopen added.
  void* lib = dlopen(kCurlLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  dlclose(lib);
  return true;
}

void setCurlLibraryFileForTesting(std::string file) {
  std::lock_guard<std::mutex> g(gFileMu);
  gFile = std::move(file);
}

}  // namespace quillor
