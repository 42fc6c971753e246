// The core fonts every PDF reader carries, so nothing is embedded: Helvetica
// and Courier with their bold, oblique and bold-oblique forms, Latin-1 text.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::pdf {

struct CoreFont {
  std::string key;                               // family + style letters: "helvetica", "courierBI"
  std::string base_font;                         // PDF name: "Helvetica-BoldOblique"
  const std::array<std::uint16_t, 256>* widths;  // 1/1000 em per Latin-1 code
};

// family is matched without regard to case ("Helvetica", "courier", "Arial"
// as Helvetica); style is any order of "B" and "I" (case-insensitive).
// Throws RuntimeError for a family or style letter the writer does not know.
KESTRUM_API const CoreFont& core_font(std::string_view family, std::string_view style);

// Width of Latin-1 text in 1/1000 em.
KESTRUM_API long text_width(const CoreFont& font, std::string_view latin1);

}  // namespace kestrum::pdf
