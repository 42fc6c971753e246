/*
 * Builds PDF pages in memory: each page is a string of content-stream operators that out()
 * appends, refusing content before add_page. Positions are user units with y measured down from
 * the top; drawing calls multiply by kScale and flip y against kPageHeight. Line width, colors and
 * font are kept as operator text that add_page replays, and their setters also write it at once
 * when a page exists.
 */
#include "pdf/document.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "core/read_file.hpp"
#include "pdf/number.hpp"
#include "pdf/text.hpp"

namespace kestrum::pdf {

Document::Document() = default;

void Document::set_title(std::string_view title) { title_ = title; }
void Document::set_subject(std::string_view subject) { subject_ = subject; }
void Document::set_author(std::string_view author) { author_ = author; }
void Document::set_creator(std::string_view creator) { creator_ = creator; }

void Document::set_sepa_info(nlohmann::ordered_json data) { sepa_info_ = std::move(data); }
nlohmann::ordered_json* Document::sepa_info() { return sepa_info_ ? &*sepa_info_ : nullptr; }

void Document::set_margins(double left, double top, double right) {
  l_margin_ = left;
  t_margin_ = top;
  // A negative right margin copies the left one, so set_margins(10, 10) gives equal side margins.
  r_margin_ = right < 0 ? left : right;
}
void Document::set_left_margin(double margin) {
  l_margin_ = margin;
  // Only pulls the cursor in when it lies left of the new margin; a cursor further right stays.
  if (!pages_.empty() && x_ < margin) x_ = margin;
}
void Document::set_top_margin(double margin) { t_margin_ = margin; }
void Document::set_right_margin(double margin) { r_margin_ = margin; }
void Document::set_auto_page_break(bool automatic, double margin) {
  auto_page_break_ = automatic;
  b_margin_ = margin;
}

void Document::out(std::string_view content) {
  require_page();
  pages_.back() += content;
  pages_.back() += '\n';
}

void Document::require_page() const {
  // Content outside a page would corrupt the file; refuse it instead.
  if (pages_.empty()) throw RuntimeError("no page has been started (call add_page first)");
}

void Document::add_page() {
  pages_.emplace_back();
  x_ = l_margin_;
  y_ = t_margin_;
  // A fresh page starts from the default graphics state, so the stored width, font and non-default
  // colors are written again; black ("0 G", "0 g") is the default and skipped.
  out("2 J");  // square line caps
  out(num(line_width_ * kScale) + " w");
  if (font_) out(font_op());
  if (draw_color_ != "0 G") out(draw_color_);
  if (fill_color_ != "0 g") out(fill_color_);
}

// Negative values count back from the right edge: -20 gives kPageWidth - 20.
void Document::set_x(double x) { x_ = x >= 0 ? x : kPageWidth + x; }
void Document::set_y(double y) {
  // Resets x to the left margin, which is why set_xy calls set_y before set_x.
  x_ = l_margin_;
  y_ = y >= 0 ? y : kPageHeight + y;
}
void Document::set_xy(double x, double y) {
  set_y(y);
  set_x(x);
}
void Document::ln(std::optional<double> h) {
  x_ = l_margin_;
  y_ += h ? *h : lasth_;
}

std::string Document::color_op(int r, int g, int b, bool stroke) const {
  // Equal components, or a negative g, give a gray operator from r alone; otherwise an RGB one.
  // Uppercase operators stroke, lowercase fill.
  if ((r == g && r == b) || g < 0) return num3(r / 255.0) + (stroke ? " G" : " g");
  return num3(r / 255.0) + " " + num3(g / 255.0) + " " + num3(b / 255.0) + (stroke ? " RG" : " rg");
}

void Document::set_draw_color(int r, int g, int b) {
  draw_color_ = color_op(r, g, b, true);
  if (!pages_.empty()) out(draw_color_);
}
void Document::set_fill_color(int r, int g, int b) {
  fill_color_ = color_op(r, g, b, false);
  if (!pages_.empty()) out(fill_color_);
}
void Document::set_text_color(int r, int g, int b) { text_color_ = color_op(r, g, b, false); }

void Document::set_line_width(double width) {
  line_width_ = width;
  if (!pages_.empty()) out(num(width * kScale) + " w");
}

std::string Document::font_op() const {
  auto it = std::find(used_fonts_.begin(), used_fonts_.end(), font_);
  // The font number is its 1-based position in used_fonts_; set_font appends a font before calling
  // this, so find succeeds.
  return "BT /F" + std::to_string(it - used_fonts_.begin() + 1) + " " + num(font_size_pt_) + " Tf ET";
}

void Document::set_font(std::string_view family, std::string_view style, double size) {
  const CoreFont& font = core_font(family, style);
  // Size 0 keeps the current size, and an unchanged font and size writes nothing.
  if (size == 0) size = font_size_pt_;
  if (font_ == &font && font_size_pt_ == size) return;
  font_ = &font;
  font_size_pt_ = size;
  if (std::find(used_fonts_.begin(), used_fonts_.end(), font_) == used_fonts_.end()) used_fonts_.push_back(font_);
  if (!pages_.empty()) out(font_op());
}

void Document::set_font_size(double size) {
  if (font_size_pt_ == size) return;
  font_size_pt_ = size;
  if (font_ && !pages_.empty()) out(font_op());
}

double Document::get_string_width(std::string_view text) const {
  if (!font_) throw RuntimeError("no font has been set");
  // Glyph widths come in thousandths of the font size: scaling by the point size over 1000 gives
  // points, then dividing by kScale gives user units.
  return text_width(*font_, to_latin1(text)) * font_size_pt_ / 1000.0 / kScale;
}

void Document::rect(double x, double y, double w, double h, std::string_view style) {
  // Any style other than "F", "FD" or "DF" only strokes. The height is negated because PDF y grows
  // upward, so the box hangs down from y.
  const char* op = style == "F" ? "f" : (style == "FD" || style == "DF") ? "B" : "S";
  out(num(x * kScale) + " " + num((kPageHeight - y) * kScale) + " " + num(w * kScale) + " " + num(-h * kScale) +
      " re " + op);
}

void Document::line(double x1, double y1, double x2, double y2) {
  out(num(x1 * kScale) + " " + num((kPageHeight - y1) * kScale) + " m " + num(x2 * kScale) + " " +
      num((kPageHeight - y2) * kScale) + " l S");
}

void Document::text(double x, double y, std::string_view txt) {
  if (!font_) throw RuntimeError("no font has been set");
  std::string op = "BT " + num(x * kScale) + " " + num((kPageHeight - y) * kScale) + " Td " +
                   literal_string(to_latin1(txt)) + " Tj ET";
  // Text color travels as the fill color, so it is set inside q/Q only when it differs, leaving
  // the fill for later shapes unchanged.
  out(text_color_ != fill_color_ ? "q " + text_color_ + " " + op + " Q" : op);
}

void Document::cell(double w, double h, std::string_view txt, std::string_view border, int ln, std::string_view align,
                    bool fill) {
  require_page();
  // Convert first, so a text the fonts cannot show leaves no partial cell.
  const std::string latin1 = to_latin1(txt);
  if (!latin1.empty() && !font_) throw RuntimeError("no font has been set");
  // A cell that would cross the bottom margin moves to a new page but keeps its x.
  if (y_ + h > kPageHeight - b_margin_ && auto_page_break_) {
    double x = x_;
    add_page();
    x_ = x;
  }
  if (w == 0) w = kPageWidth - r_margin_ - x_;
  const double k = kScale;
  std::string s;
  const bool frame = border == "1";
  if (fill || frame) {
    const char* op = fill ? (frame ? "B" : "f") : "S";
    s += num(x_ * k) + " " + num((kPageHeight - y_) * k) + " " + num(w * k) + " " + num(-h * k) + " re " + op + " ";
  }
  // Besides "1" (full frame, drawn with the rectangle) and "0" (none), the letters L, T, R and B
  // each add one edge.
  if (!frame && border != "0") {
    const double left = x_ * k, right = (x_ + w) * k, top = (kPageHeight - y_) * k,
                 bottom = (kPageHeight - (y_ + h)) * k;
    auto seg = [&](double ax, double ay, double bx, double by) {
      s += num(ax) + " " + num(ay) + " m " + num(bx) + " " + num(by) + " l S ";
    };
    if (border.find('L') != std::string_view::npos) seg(left, top, left, bottom);
    if (border.find('T') != std::string_view::npos) seg(left, top, right, top);
    if (border.find('R') != std::string_view::npos) seg(right, top, right, bottom);
    if (border.find('B') != std::string_view::npos) seg(left, bottom, right, bottom);
  }
  if (!latin1.empty()) {
    const double font_size = font_size_pt_ / k;
    const double width = text_width(*font_, latin1) * font_size / 1000.0;
    const double dx = align == "R" ? w - c_margin_ - width : align == "C" ? (w - width) / 2 : c_margin_;
    const bool colored = text_color_ != fill_color_;
    if (colored) s += "q " + text_color_ + " ";
    // The baseline sits half the cell height plus 0.3 of the font size below the top: h 10 with
    // font size 4 units puts it 6.2 down.
    s += "BT " + num((x_ + dx) * k) + " " + num((kPageHeight - (y_ + 0.5 * h + 0.3 * font_size)) * k) + " Td " +
         literal_string(latin1) + " Tj ET";
    if (colored) s += " Q";
  }
  if (!s.empty()) {
    // Drops the space left after the last rectangle or edge when no text follows.
    if (s.back() == ' ') s.pop_back();
    out(s);
  }
  lasth_ = h;
  // ln 0 moves right by w; 1 moves to the next line at the left margin; 2 or more moves down but
  // keeps x.
  if (ln > 0) {
    y_ += h;
    if (ln == 1) x_ = l_margin_;
  } else {
    x_ += w;
  }
}

void Document::image(const std::string& name, std::optional<double> x, std::optional<double> y, double w, double h,
                     std::string_view type, std::optional<std::string_view> data) {
  require_page();
  // An image already registered under this name is placed again; type and data are then ignored.
  if (images_.count(name)) return place(name, nullptr, x, y, w, h);
  std::string kind(type);
  if (kind.empty()) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) throw RuntimeError("image file has no extension and no type was given: " + name);
    kind = name.substr(dot + 1);
  }
  kind = ascii_lower(kind);
  if (kind != "png") throw RuntimeError("unsupported image type: " + kind);
  std::string file_bytes;
  if (!data) {
    file_bytes = read_file(name);
    // data then views file_bytes, which lives until the end of this call.
    data = file_bytes;
  }
  Image img = decode_png(*data);
  place(name, &img, x, y, w, h);
}

void Document::image(const std::string& name, const Image& img, std::optional<double> x, std::optional<double> y,
                     double w, double h) {
  require_page();
  place(name, images_.count(name) ? nullptr : &img, x, y, w, h);
}

void Document::place(const std::string& name, const Image* img, std::optional<double> x, std::optional<double> y,
                     double w, double h) {
  if (img) {
    if (img->width <= 0 || img->height <= 0) throw ValueError("image has no pixels: " + name);
    images_.emplace(name, PlacedImage{static_cast<int>(images_.size()) + 1, *img});
  }
  const PlacedImage& placed = images_.at(name);
  const double iw = placed.image.width, ih = placed.image.height;
  if (w == 0 && h == 0) {  // one pixel per point: 72 dpi
    w = iw / kScale;
    h = ih / kScale;
  } else if (w == 0) {
    // With one side 0 the other follows the pixel aspect ratio: 200×100 px at w 50 gives h 25.
    w = h * iw / ih;
  } else if (h == 0) {
    h = w * ih / iw;
  }
  if (!y) {  // flowing mode: below the current position, breaking the page
    if (y_ + h > kPageHeight - b_margin_ && auto_page_break_) {
      double keep_x = x_;
      add_page();
      x_ = keep_x;
    }
    y = y_;
    y_ += h;
  }
  if (!x) x = x_;
  // The cm matrix scales the unit-square image to w by h, with its lower-left corner at y + h
  // flipped into PDF coordinates.
  out("q " + num(w * kScale) + " 0 0 " + num(h * kScale) + " " + num(*x * kScale) + " " +
      num((kPageHeight - (*y + h)) * kScale) + " cm /I" + std::to_string(placed.index) + " Do Q");
}

}  // namespace kestrum::pdf
