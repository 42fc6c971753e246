// Reads the Code 39 bar code (with its modulo 43 check character) from a
// two-level page image: single pixel rows at millimetre steps from the
// bottom up, each cut into runs classed narrow or wide against a threshold
// taken from the row itself, searched for the start character in reading
// order and then reversed (a page lying upside down).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::sepa {

struct Code39Scan {
  std::string text;  // the data characters, without the check character
  bool rotated;      // read from the reversed row: the page is upside down
};

// pixels: width * height values, row after row, row 0 at the top; only
// their equality matters. The height stands for 297 mm: an image under 297
// pixels high fails with ValueError. nullopt when no symbol checks out.
KESTRUM_API std::optional<Code39Scan> scan_code39(int width, int height, const std::vector<std::uint8_t>& pixels);

}  // namespace kestrum::sepa
