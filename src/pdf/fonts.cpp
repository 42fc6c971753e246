/*
 * Resolves a family and style to one of eight core font entries and measures Latin-1 text with
 * that entry's advance widths. core_font folds the family to lower case, turns the style letters
 * into bold and italic flags, builds a key such as "courierBI" and searches the table that fonts()
 * builds once. Each entry points at one of three constexpr width arrays, so the oblique forms
 * share the upright widths. text_width then sums those widths byte by byte.
 */
#include "pdf/fonts.hpp"

#include <algorithm>
#include <vector>

#include "core/ascii.hpp"

namespace kestrum::pdf {
namespace {

// Advance widths of the standard 14 fonts (public Type 1 metrics), in Latin-1
// order. C0/C1 control codes carry the widths a WinAnsi reader shows for them.
// The oblique forms share the upright widths; Courier is 600 throughout.
constexpr std::array<std::uint16_t, 256> kHelvetica = {
    278,  278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  // 0x00
    278,  278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  // 0x10
    278,  278, 355, 556, 556, 889,  667,  191,  333, 333,  389, 584, 278,  333, 278, 278,  // 0x20
    556,  556, 556, 556, 556, 556,  556,  556,  556, 556,  278, 278, 584,  584, 584, 556,  // 0x30
    1015, 667, 667, 722, 722, 667,  611,  778,  722, 278,  500, 667, 556,  833, 722, 778,  // 0x40
    667,  778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 278, 278,  278, 469, 556,  // 0x50
    333,  556, 556, 500, 556, 556,  278,  556,  556, 222,  222, 500, 222,  833, 556, 556,  // 0x60
    556,  556, 333, 500, 278, 556,  500,  722,  500, 500,  500, 334, 260,  334, 584, 350,  // 0x70
    556,  350, 222, 556, 333, 1000, 556,  556,  333, 1000, 667, 333, 1000, 350, 611, 350,  // 0x80
    350,  222, 222, 333, 333, 350,  556,  1000, 333, 1000, 500, 333, 944,  350, 500, 667,  // 0x90
    278,  333, 556, 556, 556, 556,  260,  556,  333, 737,  370, 556, 584,  333, 737, 333,  // 0xA0
    400,  584, 333, 333, 333, 556,  537,  278,  333, 333,  365, 556, 834,  834, 834, 611,  // 0xB0
    667,  667, 667, 667, 667, 667,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  // 0xC0
    722,  722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  // 0xD0
    556,  556, 556, 556, 556, 556,  889,  500,  556, 556,  556, 556, 278,  278, 278, 278,  // 0xE0
    556,  556, 556, 556, 556, 556,  556,  584,  611, 556,  556, 556, 556,  500, 556, 500,  // 0xF0
};
// Used by both Helvetica-Bold and Helvetica-BoldOblique.
constexpr std::array<std::uint16_t, 256> kHelveticaBold = {
    278, 278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  // 0x00
    278, 278, 278, 278, 278, 278,  278,  278,  278, 278,  278, 278, 278,  278, 278, 278,  // 0x10
    278, 333, 474, 556, 556, 889,  722,  238,  333, 333,  389, 584, 278,  333, 278, 278,  // 0x20
    556, 556, 556, 556, 556, 556,  556,  556,  556, 556,  333, 333, 584,  584, 584, 611,  // 0x30
    975, 722, 722, 722, 722, 667,  611,  778,  722, 278,  556, 722, 611,  833, 722, 778,  // 0x40
    667, 778, 722, 667, 611, 722,  667,  944,  667, 667,  611, 333, 278,  333, 584, 556,  // 0x50
    333, 556, 611, 556, 611, 556,  333,  611,  611, 278,  278, 556, 278,  889, 611, 611,  // 0x60
    611, 611, 389, 556, 333, 611,  556,  778,  556, 556,  500, 389, 280,  389, 584, 350,  // 0x70
    556, 350, 278, 556, 500, 1000, 556,  556,  333, 1000, 667, 333, 1000, 350, 611, 350,  // 0x80
    350, 278, 278, 500, 500, 350,  556,  1000, 333, 1000, 556, 333, 944,  350, 500, 667,  // 0x90
    278, 333, 556, 556, 556, 556,  280,  556,  333, 737,  370, 556, 584,  333, 737, 333,  // 0xA0
    400, 584, 333, 333, 333, 611,  556,  278,  333, 333,  365, 556, 834,  834, 834, 611,  // 0xB0
    722, 722, 722, 722, 722, 722,  1000, 722,  667, 667,  667, 667, 278,  278, 278, 278,  // 0xC0
    722, 722, 778, 778, 778, 778,  778,  584,  778, 722,  722, 722, 722,  667, 667, 611,  // 0xD0
    556, 556, 556, 556, 556, 556,  889,  556,  556, 556,  556, 556, 278,  278, 278, 278,  // 0xE0
    611, 611, 611, 611, 611, 611,  611,  584,  611, 611,  611, 611, 611,  556, 611, 556,  // 0xF0
};

// Built at compile time by an immediately called lambda that fills all 256 entries with 600; the
// four Courier entries share this one array.
constexpr std::array<std::uint16_t, 256> kCourier = [] {
  std::array<std::uint16_t, 256> w{};
  w.fill(600);
  return w;
}();

// A function-local static, built on first call with thread-safe initialisation and kept for the
// rest of the program, so the reference core_font returns, and any pointer taken from it, stays
// valid.
const std::vector<CoreFont>& fonts() {
  static const std::vector<CoreFont> table = {
      {"helvetica", "Helvetica", &kHelvetica},
      {"helveticaB", "Helvetica-Bold", &kHelveticaBold},
      {"helveticaI", "Helvetica-Oblique", &kHelvetica},
      {"helveticaBI", "Helvetica-BoldOblique", &kHelveticaBold},
      {"courier", "Courier", &kCourier},
      {"courierB", "Courier-Bold", &kCourier},
      {"courierI", "Courier-Oblique", &kCourier},
      {"courierBI", "Courier-BoldOblique", &kCourier},
  };
  return table;
}

}  // namespace

// The family is compared in lower case, so "HELVETICA" and "helvetica" find the same entry.
const CoreFont& core_font(std::string_view family, std::string_view style) {
  std::string fam = ascii_lower(family);
  // Only the family is aliased; "Arial" in any case takes the Helvetica entries.
  if (fam == "arial") fam = "helvetica";
  bool bold = false, italic = false;
  // Letters may repeat and come in any order: "ib", "BI" and "bbi" all give bold italic, and an
  // empty style gives the plain face. Any other character, a space included, throws with the whole
  // style in the message.
  for (char c : style) {
    const char u = ascii_upper(c);
    if (u == 'B')
      bold = true;
    else if (u == 'I')
      italic = true;
    else
      throw RuntimeError("undefined font style: " + std::string(style));
  }
  // Bold comes before italic whatever the input order, matching the table keys; for example family
  // "Courier" with style "ib" gives the key "courierBI".
  std::string key = fam + (bold ? "B" : "") + (italic ? "I" : "");
  for (const auto& f : fonts())
    if (f.key == key) return f;
  // Reached for a family not in the table, such as "times"; the message quotes the family and
  // style as passed, not the lower-cased key.
  throw RuntimeError("undefined font: " + std::string(family) + " " + std::string(style));
}

// The text must already be Latin-1 bytes; a UTF-8 sequence would be measured as its separate
// bytes. Reading each byte as unsigned char keeps the index within 0..255, so the lookup cannot
// leave the array.
long text_width(const CoreFont& font, std::string_view latin1) {
  long w = 0;
  // An empty string gives 0. In Courier every byte adds 600, so "Ab" gives 1200, which is 14.4 pt
  // at a 12 pt font size.
  for (unsigned char c : latin1) w += (*font.widths)[c];
  return w;
}

}  // namespace kestrum::pdf
