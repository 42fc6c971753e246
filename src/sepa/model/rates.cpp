/*
 * Downloads the daily euro rate feed, reads its first dated block and decides when to download
 * again. fetch_rates issues one request per hop and handles redirects itself, checking each target
 * with redirect_allowed before following it; its body then goes to parse_rate_feed.
 * rates_need_refresh stands apart and decides only from the values it is given.
 */
#include "sepa/model/rates.hpp"

#include <curl/curl.h>

#include <string_view>

#include "core/calendar.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "sepa/model/calendar.hpp"
#include "xml/document.hpp"
#include "xml/element.hpp"

namespace kestrum::sepa {

const char* const RATES_URL = "https://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml";

namespace {

// 304 and other 30x codes are no redirect here, so they reach the success check and raise
// HTTPError.
bool is_redirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

bool redirect_allowed(std::string_view from, std::string_view to) {
  const std::string a = http::scheme_of(from), b = http::scheme_of(to);
  if (b != "http" && b != "https") return false;
  return !(a == "https" && b == "http");
}

// Certificates and host names verified, bounded in time, HTTP(S) only.
// Redirects are followed here, each target checked first.
std::string fetch_rates(const std::string& start) {
  std::string url = start;
  // With kRatesMaxRedirects at 10, a redirect seen when the counter is already 10 throws, so at
  // most ten are followed.
  for (int redirects = 0;; ++redirects) {
    http::Request req;
    req.url = url;
    req.protocols = "http,https";
    req.verify = http::Verify::kLibcurl;
    req.total_timeout = kRatesTimeoutSeconds;
    req.max_body = kRatesMaxBytes;
    http::Outcome r = http::perform(req);
    // The size limit is checked before the status, so an oversized body is a URLError whatever the
    // answer code.
    if (r.response.too_large || r.code == CURLE_FILESIZE_EXCEEDED)
      throw URLError("exchange rate document exceeds " + std::to_string(kRatesMaxBytes) + " bytes");
    if (r.code == CURLE_OPERATION_TIMEDOUT) throw URLError("timed out");
    if (r.code != CURLE_OK) throw URLError(r.message);
    const long code = r.status;
    // A 30x without a target address falls through to the status check below and raises HTTPError.
    if (is_redirect(code) && !r.redirect_url.empty()) {
      const std::string& location = r.redirect_url;
      // The messages urlopen gives for the same two refusals.
      if (redirects == kRatesMaxRedirects)
        throw HTTPError(url, code,
                        "The HTTP server returned a redirect error that would lead to an infinite loop.\n"
                        "The last 30x error message was:\n" +
                            r.response.reason,
                        r.response.header_block, r.response.body);
      if (!redirect_allowed(url, location))
        throw HTTPError(url, code, r.response.reason + " - Redirection to url '" + location + "' is not allowed",
                        r.response.header_block, r.response.body);
      // The next hop is checked against its own target, so a downgrade is refused at any hop of a
      // chain.
      url = location;
      continue;
    }
    if (code < 200 || code >= 300) throw HTTPError(url, code, r.response.reason, r.response.header_block, r.response.body);
    return std::move(r.response.body);
  }
}

namespace {

// The feed's elements sit in its own namespace under a foreign envelope:
// they are matched by their local name.
bool is_cube(const xml::Element& e) { return e.local_name() == "Cube"; }

}  // namespace

RateFeed parse_rate_feed(std::string_view body) {
  const xml::Document doc = xml::Document::parse(body);  // the one safe parser
  xml::Element dated;
  // The first inner Cube of the first outer Cube that has one wins; later dated blocks are
  // ignored.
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
  // The missing-download TypeError can only arise past the weekday and hour tests, so a weekend
  // call never raises it.
  if (!(*effective_date < now.date)) return false;
  if (calendar::iso_weekday(now.date) > 5) return false;
  // Hour 13 (13:59) still returns false; 14 goes on.
  if (now.hour <= 13) return false;
  if (!last_update) throw TypeError("unsupported operand type(s) for -: 'float' and 'NoneType'");
  // Example: epoch_now 1000, last_update 400 gives exactly 600, not more, so false.
  return epoch_now - *last_update > 600;
}

}  // namespace kestrum::sepa
