/* Test-only, preloaded (LD_PRELOAD) before libcurl: libcurl's version report
 * names GnuTLS as its TLS library, as a libcurl built on GnuTLS does. The
 * rest of libcurl is the real one. */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>

curl_version_info_data *curl_version_info(CURLversion stamp) {
  static curl_version_info_data report;
  /* libcurl is not in the global scope of the interpreter: ask it by name. */
  void *libcurl = dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  curl_version_info_data *(*real)(CURLversion) =
      libcurl ? (curl_version_info_data * (*)(CURLversion)) dlsym(libcurl, "curl_version_info") : NULL;
  if (!real) abort();
  report = *real(stamp);
  report.ssl_version = "GnuTLS/3.7.9";
  return &report;
}
