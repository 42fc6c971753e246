// The mandate counter file ".sepa": creditor id, reference prefix and a
// zero-filled counter, one per line. Other processes (and earlier releases)
// read and write it too, so its reading rule and layout stay as they are.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa::counter {

inline constexpr const char* kFileName = ".sepa";

// The content of a new counter file.
std::string initial_content(std::string_view creditor_id);

// The lines of the file: outer white space removed, then split at every
// line boundary of text (LF, CR, CRLF, VT, FF, 0x1C-0x1E, U+0085, U+2028,
// U+2029). UnicodeDecodeError for text that is not UTF-8.
std::vector<std::string> lines(std::string_view content);

// Line `index` (0-based); IndexError "list index out of range" when the
// file has fewer lines.
const std::string& line(const std::vector<std::string>& lines, std::size_t index);

// The counter plus one, zero-filled to the old counter's width (a counter
// that outgrows it keeps all its digits). ValueError for a counter that is
// not a whole number.
std::string increment(std::string_view counter);

// Draws the next reference (prefix + new counter) under the file's lock and
// writes the new counter back before the lock is released.
std::string next_reference(const std::string& cfg_file);

}  // namespace kestrum::sepa::counter
