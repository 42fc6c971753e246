// What the library's HTTP clients share over libcurl: the owned handles (with
// libcurl set up once per process), the scheme of a URL, and the collection
// of one response as curl hands it over. Each client keeps its own options,
// limits, error kinds and messages.
#pragma once
#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::http {

struct CurlFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Curl = std::unique_ptr<CURL, CurlFree>;
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// A new easy handle; null when libcurl cannot be set up or has no memory.
KESTRUM_API Curl new_handle();

// The scheme of a URL in lower case: the text before "://"; empty when there
// is none.
KESTRUM_API std::string scheme_of(std::string_view url);

// One response. A new status line (after an interim 1xx answer) starts the
// headers afresh, so that they are those of the final answer.
struct Response {
  explicit Response(size_t max_body) : max_body(max_body) {}
  size_t max_body;
  std::string reason;                                        // of the status line, blanks around it dropped
  std::string header_block;                                  // the header lines as received
  std::vector<std::pair<std::string, std::string>> headers;  // (name, value), blanks around each dropped
  std::string body;
  bool too_large = false;  // the body would have passed max_body: the transfer was ended
};

// Points the handle's header and body callbacks at r.
KESTRUM_API void collect(CURL* h, Response& r);

}  // namespace kestrum::http
