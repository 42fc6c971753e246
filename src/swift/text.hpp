// Text as the statement parser sees it: code points, so that positions,
// lengths and digit tests count characters, not bytes. Character classes
// follow Python's str, which statements are read as.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pytext.hpp"

namespace kestrum::swift {

using Text = std::u32string;
using TextView = std::u32string_view;

// Python's character classes, rstrip() and line splitting (core/pytext.hpp).
using pytext::all_digits;
using pytext::decimal_value;
using pytext::for_each_line;
using pytext::is_digit;
using pytext::is_line_break;
using pytext::is_space;
using pytext::rstrip;

TextView slice(TextView s, size_t from, size_t to = TextView::npos);  // s[from:to]

// A line of bytes as text: UTF-8, or Latin-1 when it is not valid UTF-8.
// Writes at most bytes.size() characters to out and returns their number.
size_t decode_line(std::string_view bytes, char32_t* out);

// Where the texts of a parse result live, so that records can hold views
// instead of strings of their own: blocks that never move, freed together
// with the pool.
class TextPool {
 public:
  TextPool() = default;
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // Room for n characters at the end of the pool, to be written and then
  // kept, all or the first of them, with commit().
  char32_t* reserve(size_t n);
  TextView commit(size_t n);

  TextView keep(TextView s);  // a copy of s
  // a followed by b. Where b follows a directly, or a is the last text kept
  // or joined with room behind it, nothing is copied (or only b). A long
  // copy keeps as much room again behind it, so that joining to one text
  // line by line takes time linear in its length. a and b: views that live
  // as long as the pool.
  TextView join(TextView a, TextView b);

  // Takes back the room of every text but live (and what was kept after
  // it), to be handed out again: for a parse that is done with everything
  // read before the line it is at. Views of the other texts end here.
  void recycle(TextView live);

 private:
  struct Block {
    std::unique_ptr<char32_t[]> chars;
    size_t size;
    bool holds(const char32_t* p) const { return p >= chars.get() && p <= chars.get() + size; }
  };
  char32_t* new_block(size_t size);  // at least size characters, a recycled block where one fits

  std::vector<Block> blocks_;
  std::vector<Block> spare_;  // recycled
  char32_t* top_ = nullptr;   // the first free character of the last block
  char32_t* end_ = nullptr;
  // The room behind the last long text join() copied, in a block of its own.
  static constexpr size_t GROW_FROM = 1024;  // characters
  char32_t* grow_top_ = nullptr;
  char32_t* grow_end_ = nullptr;
};

Text from_ascii(std::string_view s);
std::string to_utf8(TextView s);  // for messages; lone surrogates become U+FFFD

}  // namespace kestrum::swift
