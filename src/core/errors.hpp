// The error kinds of the library. Each carries its fixed message; the Python
// boundary maps each kind to the matching Python exception class once.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#define KESTRUM_API __attribute__((visibility("default")))

namespace kestrum {

class KESTRUM_API Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Error() override;
};

#define KESTRUM_ERROR_KIND(Name)          \
  class KESTRUM_API Name : public Error { \
   public:                                \
    using Error::Error;                   \
    ~Name() override;                     \
  };

KESTRUM_ERROR_KIND(ValueError)           // bad values
KESTRUM_ERROR_KIND(TypeError)            // wrong types, abstract classes, mixed currencies
KESTRUM_ERROR_KIND(RuntimeError)         // missing packages/keys, broken files, exhausted limits
KESTRUM_ERROR_KIND(KeyError)             // missing record fields, bad key-ring names (message is the key)
KESTRUM_ERROR_KIND(NotImplementedError)  // operations not offered
KESTRUM_ERROR_KIND(AttributeError)
KESTRUM_ERROR_KIND(IndexError)
KESTRUM_ERROR_KIND(ZeroDivisionError)
KESTRUM_ERROR_KIND(UnicodeError)  // text that cannot be encoded/decoded (a ValueError kind)

// A document that is not well-formed XML. A ValueError for C++ callers; in
// Python also a SyntaxError, as XML parsers report it there.
class KESTRUM_API XMLSyntaxError : public ValueError {
 public:
  using ValueError::ValueError;
  ~XMLSyntaxError() override;
};

// An operating-system error (Python OSError family); errno picks the subclass.
// err 0 without a filename is the library's own I/O error: OSError(message).
class KESTRUM_API OSError : public Error {
 public:
  OSError(int err, const std::string& message, const std::string& filename = "");
  ~OSError() override;
  int err() const { return err_; }
  const std::string& filename() const { return filename_; }

 private:
  int err_;
  std::string filename_;
};

// The failures of an HTTP exchange as callers of the usual URL library know
// them. HTTPError: the server answered with a status outside 2xx; the answer
// (headers and body) comes along.
class KESTRUM_API HTTPError : public Error {
 public:
  HTTPError(std::string url, int code, std::string reason, std::vector<std::pair<std::string, std::string>> headers,
            std::string body);
  ~HTTPError() override;
  const std::string& url() const { return url_; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::string url_;
  int code_;
  std::string reason_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// URLError: the request did not get through (host unknown or unreachable,
// connect time-out, TLS failure on an unverified connection, a scheme that
// is not offered). `cause` says what the underlying error was; `err` is its
// errno where there is one; what() its text.
class KESTRUM_API URLError : public Error {
 public:
  enum Cause { kOther, kUnresolved, kRefused, kTimeout, kTls, kScheme };
  URLError(Cause cause, int err, const std::string& message);
  ~URLError() override;
  Cause cause() const { return cause_; }
  int err() const { return err_; }

 private:
  Cause cause_;
  int err_;
};

// The answer did not come (or stopped coming) within the time-out after the
// request was sent (the socket layer's time-out error).
KESTRUM_ERROR_KIND(TimeoutError)

// Throws OSError for the current errno, as Python's OSError(errno, strerror, filename).
[[noreturn]] KESTRUM_API void throw_errno(const std::string& filename = "");

}  // namespace kestrum
