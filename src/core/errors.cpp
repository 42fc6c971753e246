#include "core/errors.hpp"

#include <cerrno>
#include <cstring>

namespace kestrum {

Error::~Error() = default;
ValueError::~ValueError() = default;
TypeError::~TypeError() = default;
RuntimeError::~RuntimeError() = default;
KeyError::~KeyError() = default;
NotImplementedError::~NotImplementedError() = default;
AttributeError::~AttributeError() = default;
IndexError::~IndexError() = default;
ZeroDivisionError::~ZeroDivisionError() = default;
UnicodeError::~UnicodeError() = default;
XMLSyntaxError::~XMLSyntaxError() = default;

OSError::OSError(int err, const std::string& message, const std::string& filename)
    : Error(message), err_(err), filename_(filename) {}
OSError::~OSError() = default;

HTTPError::HTTPError(std::string url, int code, std::string reason,
                     std::vector<std::pair<std::string, std::string>> headers, std::string body)
    : Error("HTTP Error " + std::to_string(code) + ": " + reason),
      url_(std::move(url)),
      code_(code),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)) {}
HTTPError::~HTTPError() = default;

URLError::URLError(Cause cause, int err, const std::string& message) : Error(message), cause_(cause), err_(err) {}
URLError::~URLError() = default;

TimeoutError::~TimeoutError() = default;

void throw_errno(const std::string& filename) {
  int err = errno;
  throw OSError(err, std::strerror(err), filename);
}

}  // namespace kestrum
