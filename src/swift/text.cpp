#include "swift/text.hpp"

#include <unicode/utf8.h>

#include <algorithm>

#include "core/utf8.hpp"

namespace kestrum::swift {

TextView slice(TextView s, size_t from, size_t to) {
  if (from >= s.size()) return {};
  return s.substr(from, to == TextView::npos ? TextView::npos : (to > from ? to - from : 0));
}

size_t decode_line(std::string_view bytes, char32_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t ascii = 0;
  while (ascii < bytes.size() && s[ascii] < 0x80) out[ascii] = s[ascii], ++ascii;
  if (ascii == bytes.size()) return ascii;
  size_t n = ascii;
  int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = static_cast<int32_t>(ascii); i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {  // not UTF-8: the whole line is Latin-1
      std::copy(s, s + bytes.size(), out);
      return bytes.size();
    }
    out[n++] = static_cast<char32_t>(c);
  }
  return n;
}

char32_t* TextPool::reserve(size_t n) {
  if (static_cast<size_t>(end_ - top_) < n) {
    constexpr size_t BLOCK = 64 * 1024;  // characters
    size_t size = std::max(n, BLOCK);
    blocks_.push_back(std::make_unique_for_overwrite<char32_t[]>(size));
    top_ = blocks_.back().get();
    end_ = top_ + size;
  }
  return top_;
}

TextView TextPool::commit(size_t n) {
  TextView kept(top_, n);
  top_ += n;
  return kept;
}

TextView TextPool::keep(TextView s) {
  if (s.empty()) return {};
  std::copy(s.begin(), s.end(), reserve(s.size()));
  return commit(s.size());
}

TextView TextPool::join(TextView a, TextView b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  if (a.data() + a.size() == b.data()) return TextView(a.data(), a.size() + b.size());
  if (a.data() + a.size() == top_ && static_cast<size_t>(end_ - top_) >= b.size()) {
    std::copy(b.begin(), b.end(), top_);
    top_ += b.size();
    return TextView(a.data(), a.size() + b.size());
  }
  if (a.data() + a.size() == grow_top_ && static_cast<size_t>(grow_end_ - grow_top_) >= b.size()) {
    std::copy(b.begin(), b.end(), grow_top_);
    grow_top_ += b.size();
    return TextView(a.data(), a.size() + b.size());
  }
  const size_t n = a.size() + b.size();
  if (n < GROW_FROM) {
    char32_t* out = reserve(n);
    std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out));
    return commit(n);
  }
  // A long text is copied into a block of its own with as much room again
  // behind it: a text that keeps growing (a field continued over many
  // lines, with other texts kept between them) moves only each time it has
  // doubled, not at every line.
  blocks_.push_back(std::make_unique_for_overwrite<char32_t[]>(2 * n));
  char32_t* out = blocks_.back().get();
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out));
  grow_top_ = out + n;
  grow_end_ = out + 2 * n;
  return TextView(out, n);
}

Text from_ascii(std::string_view s) { return Text(s.begin(), s.end()); }

std::string to_utf8(TextView s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace kestrum::swift
