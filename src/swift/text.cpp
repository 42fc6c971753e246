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

char32_t* TextPool::new_block(size_t size) {
  auto fits = std::find_if(spare_.begin(), spare_.end(), [&](const Block& b) { return b.size >= size; });
  if (fits != spare_.end()) {
    blocks_.push_back(std::move(*fits));
    spare_.erase(fits);
  } else {
    blocks_.push_back({std::make_unique_for_overwrite<char32_t[]>(size), size});
  }
  return blocks_.back().chars.get();
}

char32_t* TextPool::reserve(size_t n) {
  if (static_cast<size_t>(end_ - top_) < n) {
    constexpr size_t BLOCK = 64 * 1024;  // characters
    top_ = new_block(std::max(n, BLOCK));
    end_ = top_ + blocks_.back().size;
  }
  return top_;
}

void TextPool::recycle(TextView live) {
  // The block of live and the one texts are kept in next stay as they are;
  // the room in front of live is not worth the bookkeeping.
  std::vector<Block> keep;
  for (Block& b : blocks_) {
    bool in_use = (!live.empty() && b.holds(live.data())) || (top_ != nullptr && b.holds(top_) && b.holds(end_));
    (in_use ? keep : spare_).push_back(std::move(b));
  }
  blocks_ = std::move(keep);
  grow_top_ = grow_end_ = nullptr;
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
  char32_t* out = new_block(2 * n);
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out));
  grow_top_ = out + n;
  grow_end_ = out + blocks_.back().size;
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
