// The euro reference rates: download of the central bank's daily feed, its
// parsing and the refresh rule. The rate cache itself lives with the Python
// class Amount (class attributes shared by the process).
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::sepa {

KESTRUM_API extern const char* const RATES_URL;  // HTTPS, the feed's path
constexpr long kRatesTimeoutSeconds = 30;
constexpr size_t kRatesMaxBytes = 1 << 20;

// GET of `url` (HTTP or HTTPS; certificates and host names are verified),
// following up to kRatesMaxRedirects redirects that redirect_allowed lets
// through. HTTPError for an answer that is no success (a refused redirect
// too, with its 30x code); URLError for a network failure, a time-out and a
// body above kRatesMaxBytes.
constexpr int kRatesMaxRedirects = 10;
KESTRUM_API std::string fetch_rates(const std::string& url);

// A redirect is followed to HTTP(S) only, and never from HTTPS down to
// plain HTTP, where the answer could be changed on its way.
KESTRUM_API bool redirect_allowed(std::string_view from, std::string_view to);

// The feed as read: the first dated block below root/Cube/Cube and its rows,
// texts unconverted (nullopt for an absent attribute), in document order.
struct RateRow {
  std::optional<std::string> currency, rate;
};
struct RateFeed {
  std::optional<std::string> time;  // "%Y-%m-%d"
  std::vector<RateRow> rows;
};

// Parses the whole body (safe parser: no network, no entities, no DTD).
// RuntimeError "invalid server respone" without a dated block; the XML
// library's error for a body that is not well-formed.
KESTRUM_API RateFeed parse_rate_feed(std::string_view body);

// The refresh rule of a conversion: rates are fetched when none are held, or
// when the held ones are dated before today, it is Monday to Friday, 14:00 or
// later, and the last download is more than 600 seconds old.
// TypeError when rates are held but the date or the download time is unknown.
KESTRUM_API bool rates_need_refresh(bool have_rates, std::optional<Date> effective_date,
                                    std::optional<double> last_update, const DateTime& now, double epoch_now);

}  // namespace kestrum::sepa
