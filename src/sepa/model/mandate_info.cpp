#include "sepa/model/mandate_info.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/codecs.hpp"
#include "core/lockfile.hpp"
#include "core/pyjson.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"

namespace kestrum::sepa {

namespace {

constexpr std::size_t kWindow = 65536;  // backward searches look at the tail only
constexpr std::string_view kKeyword = "%%SEPA ";
constexpr std::size_t npos = std::string_view::npos;

[[noreturn]] void invalid() { throw RuntimeError("no valid pdf file"); }

// A read-only mapping of the whole locked file.
class Mapping {
 public:
  explicit Mapping(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) throw_errno();
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ < 4) invalid();  // no room for "%PDF" (and an empty file cannot be mapped)
    data_ = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (data_ == MAP_FAILED) throw_errno();
  }
  ~Mapping() { munmap(data_, size_); }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Where the line's text lies: [start, end) (start == end: no line yet).
struct Location {
  std::string eol;
  std::size_t start = 0, end = 0;
  bool found = false;  // an existing line
};

// Last occurrence of needle starting at or after offset.
std::size_t rfind_in(std::string_view s, std::string_view needle, std::size_t offset) {
  std::size_t p = s.substr(offset).rfind(needle);
  return p == npos ? npos : p + offset;
}

Location locate(std::string_view pdf, std::size_t offset) {
  if (pdf.substr(0, 4) != "%PDF") invalid();
  std::size_t eof = rfind_in(pdf, "%%EOF", offset);
  if (eof == npos || eof == 0) invalid();
  Location loc;
  loc.eol = std::string(1, pdf[eof - 1]);
  if (loc.eol == "\n" && eof >= 2 && pdf[eof - 2] == '\r') loc.eol = "\r\n";
  std::size_t line = rfind_in(pdf, loc.eol + std::string(kKeyword), offset);
  if (line != npos) {
    loc.found = true;
    loc.start = line + loc.eol.size() + kKeyword.size();
    loc.end = pdf.find(loc.eol, loc.start);
    if (loc.end == npos) invalid();
  } else {
    loc.start = loc.end = rfind_in(pdf, loc.eol + "startxref", offset);
    if (loc.start == npos) invalid();
  }
  return loc;
}

// The escaped parentheses "\\(" and "\\)" of a PDF string read as "(" and
// ")"; any other backslash stays. Written to a new string in one pass.
std::string unescape_parentheses(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '(' || s[i + 1] == ')')) ++i;
    out += s[i];
  }
  return out;
}

// PDF title strings here are read byte by byte as Latin-1.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  icu::UnicodeString(s.data(), static_cast<int32_t>(s.size()), "ISO-8859-1").toUTF8String(out);
  return out;
}

// The text of the last "/Title (...)" line; "" when there is none or its
// string is not closed before the end of the file.
std::string find_title(std::string_view pdf, std::size_t offset, const std::string& eol) {
  std::size_t key = rfind_in(pdf, eol + "/Title", offset);
  if (key == npos) return "";
  std::size_t open = pdf.find('(', key);
  if (open == npos) return "";
  std::size_t start = open + 1, end = start;
  for (;;) {
    end = pdf.find(')', end);
    if (end == npos) return "";
    if (pdf[end - 1] != '\\') break;
    ++end;
  }
  return latin1_to_utf8(unescape_parentheses(pdf.substr(start, end - start)));
}

MandateInfo decode(std::string_view text) {
  if (text.empty()) return MandateInfo::object();
  std::string json = b64decode(text);
  for (std::size_t i = 0; i < json.size(); ++i)
    if (static_cast<unsigned char>(json[i]) >= 0x80)
      throw UnicodeDecodeError("ascii", json, i, i + 1, "ordinal not in range(128)");
  return MandateInfo::parse(json);
}

// The file that a rename must replace: symbolic links resolved.
std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) throw_errno(path);
  return buf;
}

// Writes head + content + tail to a new file beside `target` with the
// permissions of the file open at source_fd, and puts it in target's place;
// on any failure `target` stays as it was.
void replace_file(const std::string& target, int source_fd, std::string_view head, std::string_view content,
                  std::string_view tail) {
  struct stat st;
  if (fstat(source_fd, &st) != 0) throw_errno(target);
  AtomicFile file(target, FileMode::exactly(st.st_mode & 07777));
  for (std::string_view part : {head, content, tail}) file.write(part);
  file.commit();
}

// The byte work under the lock: reads the line's text (and title), or, with
// new_text, rewrites the line.
std::string sepa_info(const std::string& path, const std::string* new_text, std::string* title) {
  LockedFile locked(path, "r+b");
  Mapping map(locked.fd());
  std::string_view pdf = map.bytes();
  std::size_t offset = pdf.size() > kWindow ? pdf.size() - kWindow : 0;
  Location loc = locate(pdf, offset);
  if (new_text) {
    std::string content = loc.found ? *new_text : loc.eol + std::string(kKeyword) + *new_text;
    replace_file(real_path(path), locked.fd(), pdf.substr(0, loc.start), content, pdf.substr(loc.end));
    return {};
  }
  if (title) *title = find_title(pdf, offset, loc.eol);
  return std::string(pytext::bytes_strip(pdf.substr(loc.start, loc.end - loc.start)));
}

}  // namespace

// Numbers the record could not keep as they stand are refused, as in a key
// file.
MandateInfo MandateInfo::parse(std::string_view text) { return parse_json(text); }

MandateInfo MandateInfo::parse_made(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JSONDecodeError& e) { throw e.by_keys(); }
}

MandateInfo get_sepa_info(const std::string& path) { return decode(sepa_info(path, nullptr, nullptr)); }

SepaInfo get_sepa_info_with_title(const std::string& path) {
  SepaInfo info;
  std::string text = sepa_info(path, nullptr, &info.title);
  info.record = decode(text);  // after the lock is released
  return info;
}

void set_sepa_info(const std::string& path, const MandateInfo& data) {
  // Encoded before the file is touched: a record that cannot be written
  // fails without locking anything.
  std::string text = b64encode(py_json_dumps(data));
  sepa_info(path, &text, nullptr);
}

SepaInfo parse_sepa_info(std::string_view pdf) {
  std::size_t offset = pdf.size() > kWindow ? pdf.size() - kWindow : 0;
  Location loc = locate(pdf, offset);
  SepaInfo info;
  info.title = find_title(pdf, offset, loc.eol);
  info.record = decode(pytext::bytes_strip(pdf.substr(loc.start, loc.end - loc.start)));
  return info;
}

std::string put_sepa_info(std::string_view pdf, const MandateInfo& data) {
  std::string text = b64encode(py_json_dumps(data));
  std::size_t offset = pdf.size() > kWindow ? pdf.size() - kWindow : 0;
  Location loc = locate(pdf, offset);
  // A signed PDF may be large: copied a slice at a time.
  std::string out;
  out.reserve(pdf.size() + loc.eol.size() + kKeyword.size() + text.size());
  append_sliced(out, pdf.substr(0, loc.start));
  if (!loc.found) out += loc.eol + std::string(kKeyword);
  out += text;
  append_sliced(out, pdf.substr(loc.end));
  return out;
}

}  // namespace kestrum::sepa
