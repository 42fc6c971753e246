#include "sepa/model/rates.hpp"

#include <curl/curl.h>

#include <memory>

#include "core/log.hpp"
#include "sepa/model/calendar.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"

namespace kestrum::sepa {

const char* const RATES_URL = "https://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml";

namespace {

using CurlPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The one place that opens an HTTP(S) handle for the feed: certificates and
// host names verified, bounded in time, HTTP(S) only, redirects followed to
// HTTP(S) only.
CurlPtr make_verifying_handle(const std::string& url) {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  CurlPtr h(ready ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (!h) throw OSError(0, "could not create an HTTP handle");
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.get(), CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kRatesTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kRatesMaxBytes));
  return h;
}

struct Body {
  std::string data;
  bool too_large = false;
};

size_t collect(char* ptr, size_t size, size_t nmemb, void* user) {
  auto* body = static_cast<Body*>(user);
  size_t n = size * nmemb;
  if (body->data.size() + n > kRatesMaxBytes) {
    body->too_large = true;
    return 0;  // aborts the transfer
  }
  body->data.append(ptr, n);
  return n;
}

// The feed's elements sit in its own namespace under a foreign envelope:
// they are matched by their local name.
bool is_cube(const xml::Element& e) { return e.local_name() == "Cube"; }

}  // namespace

std::string fetch_rates(const std::string& url) {
  CurlPtr h = make_verifying_handle(url);
  Body body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h.get());
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw OSError(0, "exchange rate document exceeds " + std::to_string(kRatesMaxBytes) + " bytes");
  if (rc != CURLE_OK)
    throw OSError(0, "exchange rate download failed: " + std::string(*error ? error : curl_easy_strerror(rc)));
  return body.data;
}

RateFeed parse_rate_feed(std::string_view body) {
  const xml::Document doc = xml::Document::parse(body);  // the one safe parser
  xml::Element dated;
  for (xml::Element c : xml::each_child(doc.root())) {
    if (!is_cube(c)) continue;
    for (xml::Element g : xml::each_child(c)) {
      if (is_cube(g)) {
        dated = g;
        break;
      }
    }
    if (dated) break;
  }
  if (!dated) throw RuntimeError("invalid server respone");
  RateFeed feed;
  feed.time = dated.attr("time");
  for (xml::Element c : xml::each_child(dated))
    if (is_cube(c)) feed.rows.push_back({c.attr("currency"), c.attr("rate")});
  return feed;
}

bool rates_need_refresh(bool have_rates, std::optional<Date> effective_date, std::optional<double> last_update,
                        const DateTime& now, double epoch_now) {
  if (!have_rates) return true;
  if (!effective_date) throw TypeError("'<' not supported between instances of 'NoneType' and 'datetime.date'");
  if (!(*effective_date < now.date)) return false;
  if (iso_weekday(now.date) > 5) return false;
  if (now.hour <= 13) return false;
  if (!last_update) throw TypeError("unsupported operand type(s) for -: 'float' and 'NoneType'");
  return epoch_now - *last_update > 600;
}

}  // namespace kestrum::sepa
