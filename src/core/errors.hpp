// The error kinds of the library. Each carries its fixed message; the Python
// boundary maps each kind to the matching Python exception class once.
#pragma once
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#define KESTRUM_API __attribute__((visibility("default")))

namespace kestrum {

class KESTRUM_API Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  explicit Error(const char* message) : Error(std::string(message)) {}
  ~Error() override;
  // The whole message: what() ends at the first NUL, and a message quoting
  // a value that holds one must reach the caller in full.
  std::string_view message() const noexcept {
    return with_nul_.empty() ? std::string_view(what()) : std::string_view(with_nul_);
  }

 private:
  std::string with_nul_;  // kept only when the message holds a NUL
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

// Text that a codec cannot encode (UnicodeEncodeError in Python): `text` is
// the whole text (UTF-8), [start, end) the code-point positions that failed.
class KESTRUM_API UnicodeEncodeError : public UnicodeError {
 public:
  UnicodeEncodeError(std::string encoding, std::string text, size_t start, size_t end, std::string reason);
  ~UnicodeEncodeError() override;
  const std::string& encoding() const { return encoding_; }
  const std::string& text() const { return text_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string encoding_, text_;
  size_t start_, end_;
  std::string reason_;
};

// Bytes that a codec cannot decode (UnicodeDecodeError in Python): [start,
// end) are the byte positions that failed.
class KESTRUM_API UnicodeDecodeError : public UnicodeError {
 public:
  UnicodeDecodeError(std::string encoding, std::string bytes, size_t start, size_t end, std::string reason);
  ~UnicodeDecodeError() override;
  const std::string& encoding() const { return encoding_; }
  const std::string& bytes() const { return bytes_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string encoding_, bytes_;
  size_t start_, end_;
  std::string reason_;
};

// Malformed hex or Base64 text (binascii.Error in Python, a ValueError).
class KESTRUM_API BinasciiError : public ValueError {
 public:
  using ValueError::ValueError;
  ~BinasciiError() override;
};

// A damaged JSON text (json.JSONDecodeError in Python, a ValueError): the
// parser's message, the whole text and the code-point position of the fault,
// from which Python's error names a line and column. `where` names the value
// at fault by its keys and indexes, as Python subscribes the object the text
// stands for ("['debtor']['amount']"), where the reader knows them.
class KESTRUM_API JSONDecodeError : public ValueError {
 public:
  JSONDecodeError(std::string msg, std::string doc, size_t pos, std::string where = {});
  ~JSONDecodeError() override;
  const std::string& msg() const { return msg_; }
  const std::string& doc() const { return doc_; }
  size_t pos() const { return pos_; }
  const std::string& where() const { return where_; }
  // False for an error that names its value by `where` in msg and no line
  // or column: Python's error then shows msg alone.
  bool by_position() const { return by_position_; }

  // The same error named by its keys ("number out of range at ['amount']"),
  // for a text the library made of the caller's object (json.dumps of a
  // dict), whose lines and columns the caller never saw; itself where no
  // keys are known.
  JSONDecodeError by_keys() const;

 private:
  JSONDecodeError(const JSONDecodeError& e, std::string msg);

  std::string msg_, doc_;
  size_t pos_;
  std::string where_;
  bool by_position_ = true;
};

// A network failure of a download (urllib.error.URLError in Python, an
// OSError): `what()` is the reason. `cause` names the underlying error when
// there is one (its errno in `err`), so that Python sees it as the reason:
// a host that is unknown or refuses, a socket error, a connect time-out, a
// TLS failure, a connection the server closed in the TLS handshake
// (kTlsEof) or before any answer (kRemoteDisconnected); kText: the reason
// is the text itself.
class KESTRUM_API URLError : public Error {
 public:
  enum Cause { kText, kOther, kUnresolved, kRefused, kTimeout, kTls, kTlsEof, kRemoteDisconnected };
  explicit URLError(const std::string& reason, Cause cause = kText, int err = 0)
      : Error(reason), cause_(cause), err_(err) {}
  ~URLError() override;
  Cause cause() const { return cause_; }
  int err() const { return err_; }

 private:
  Cause cause_;
  int err_;
};

// A server's answer that is no success (urllib.error.HTTPError in Python):
// the address asked for, the status code, its reason phrase, the response's
// header block (raw lines) and its body.
class KESTRUM_API HTTPError : public URLError {
 public:
  HTTPError(std::string url, long code, std::string msg, std::string headers, std::string body);
  ~HTTPError() override;
  const std::string& url() const { return url_; }
  long code() const { return code_; }
  const std::string& msg() const { return msg_; }
  const std::string& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  std::string url_;
  long code_;
  std::string msg_, headers_, body_;
};

// An encoding name no codec answers to (LookupError in Python).
KESTRUM_ERROR_KIND(LookupError)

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

// The answer did not come (or stopped coming) within the time-out after the
// request was sent (the socket layer's time-out error).
KESTRUM_ERROR_KIND(TimeoutError)

// Throws OSError for the current errno, as Python's OSError(errno, strerror, filename).
[[noreturn]] KESTRUM_API void throw_errno(const std::string& filename = "");
// The same for an error code of the standard library (std::filesystem's
// std::error_code overloads).
[[noreturn]] KESTRUM_API void throw_error_code(const std::error_code& ec, const std::string& filename = "");

// ValueError "embedded null byte" for a path holding NUL, as Python's own
// file functions refuse it: the system calls would end the path there and
// touch another file.
inline void check_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw ValueError("embedded null byte");
}

}  // namespace kestrum
