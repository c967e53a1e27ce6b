// CurlApi: libcurl, loaded when the first request needs it.
//
// The bridge does not link libcurl. Loading it with the two dozen libraries
// it pulls in (TLS, Kerberos, LDAP, SSH, ...) costs more at every start than
// the bridge may spend before answering its first message, and only https
// needs it. The first https request loads "libcurl.so.4" with dlopen, looks
// up every function the client uses into one table and runs
// curl_global_init; every later call gets the same table, or the same
// failure. <curl/curl.h> is included for its types and constants only.
// Thread-safe.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace quillor {

/// The libcurl functions the HTTP client calls.
struct CurlApi {
  CURLcode (*globalInit)(long flags) = nullptr;
  CURL* (*easyInit)() = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  void (*easyReset)(CURL*) = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  CURLM* (*multiInit)() = nullptr;
  CURLMcode (*multiCleanup)(CURLM*) = nullptr;
  CURLMcode (*multiAddHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiRemoveHandle)(CURLM*, CURL*) = nullptr;
  CURLMcode (*multiPerform)(CURLM*, int* running) = nullptr;
  CURLMcode (*multiPoll)(CURLM*, curl_waitfd*, unsigned int, int timeoutMs, int* ret) = nullptr;
  CURLMcode (*multiWakeup)(CURLM*) = nullptr;
  CURLMsg* (*multiInfoRead)(CURLM*, int* left) = nullptr;
  const char* (*multiStrerror)(CURLMcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
};

/// The process's libcurl, loaded and initialised on the first call. On
/// failure the error holds the loader's text (dlerror's).
Result<const CurlApi*> curlApi();

/// Opens `file` and fills a table from it, without initialising the library
/// or keeping it as the process's table. The library stays loaded when it
/// opens.
Result<CurlApi> loadCurlLibrary(const char* file);

/// True when libcurl is mapped into the process, whoever loaded it.
bool curlLoaded();

/// Names the file the first curlApi() call opens (tests of a missing
/// library). Has no effect after that call.
void setCurlLibraryFileForTesting(std::string file);

}  // namespace quillor
