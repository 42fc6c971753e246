// The PDF writer of the library: A4 portrait pages measured in millimetres
// from the top-left corner, the core fonts, text cells, filled rectangles,
// raster images, the document information entries and, for mandate forms,
// the mandate info line. Mandate forms and the EBICS initialisation letter
// are written with it.
//
//   kestrum::pdf::Document doc;
//   doc.add_page();
//   doc.set_font("Helvetica", "B", 16);
//   doc.cell(0, 10, "SEPA Direct Debit Mandate", "", 1);
//   doc.set_sepa_info(record);      // optional; serialised at output
//   std::string bytes = doc.output();
//
// Text arguments are UTF-8; the core fonts show Latin-1 only, so a character
// beyond U+00FF fails with UnicodeError when it is written, before anything
// reaches the page.
#pragma once
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "pdf/fonts.hpp"
#include "pdf/image.hpp"

namespace kestrum::pdf {

// The Producer entry of every document.
inline constexpr const char* kProducer = "PyFPDF 1.7.2";

class KESTRUM_API Document {
 public:
  // A4 portrait (210 x 297 mm), margins of 10 mm, automatic page break 20 mm
  // above the bottom edge, line width 0.2 mm, black drawing, fill and text.
  Document();

  // --- document information (UTF-8; written to the Info dictionary) ---
  void set_title(std::string_view title);
  void set_subject(std::string_view subject);
  void set_author(std::string_view author);
  void set_creator(std::string_view creator);

  // --- mandate info record ---
  // Stores the record; it is serialised (as Python's json.dumps writes it)
  // when the document is output, so changes made through sepa_info() until
  // then are written. Once set, the file carries the line "%%SEPA " + Base64
  // of that JSON directly before "startxref"; a null record is written too.
  void set_sepa_info(nlohmann::ordered_json data);
  // The stored record, or nullptr before set_sepa_info.
  nlohmann::ordered_json* sepa_info();

  // --- page geometry and flow ---
  // right < 0 takes the left margin. Margins apply from the next line on.
  void set_margins(double left, double top, double right = -1);
  void set_left_margin(double margin);
  void set_top_margin(double margin);
  void set_right_margin(double margin);
  // With auto on, a cell or image that would reach into the bottom margin
  // starts a new page first.
  void set_auto_page_break(bool automatic, double margin = 0);
  // Starts a new page at the top-left margin; font, colours and line width
  // carry over.
  void add_page();
  int page_no() const { return static_cast<int>(pages_.size()); }
  double page_width() const { return kPageWidth; }
  double page_height() const { return kPageHeight; }

  double get_x() const { return x_; }
  double get_y() const { return y_; }
  // Negative values count from the right or bottom edge.
  void set_x(double x);
  // Also returns x to the left margin.
  void set_y(double y);
  void set_xy(double x, double y);
  // Line break: x to the left margin, y down by h (by the last cell's height
  // when h is omitted).
  void ln(std::optional<double> h = std::nullopt);

  // --- graphics state (components 0..255; g < 0 means grey level r) ---
  void set_draw_color(int r, int g = -1, int b = -1);
  void set_fill_color(int r, int g = -1, int b = -1);
  void set_text_color(int r, int g = -1, int b = -1);
  void set_line_width(double width);

  // --- fonts: family "Helvetica" or "Courier" (any case), style "", "B",
  // "I" or "BI", size in points (0 keeps the current size). Unknown families
  // and style letters fail with RuntimeError.
  void set_font(std::string_view family, std::string_view style = "", double size = 0);
  void set_font_size(double size);
  double font_size_pt() const { return font_size_pt_; }
  // Width of the text in the current font, in millimetres.
  double get_string_width(std::string_view text) const;

  // --- drawing ---
  // style: "" or "D" outline, "F" fill, "DF"/"FD" both.
  void rect(double x, double y, double w, double h, std::string_view style = "");
  void line(double x1, double y1, double x2, double y2);
  // Text with its baseline at (x, y).
  void text(double x, double y, std::string_view txt);

  // One line of text in a cell at the current position. w 0 reaches the
  // right margin. border: "" or "0" none, "1" a frame, else any of "LTRB".
  // ln: 0 to the right, 1 to the start of the next line, 2 below.
  // align: "" or "L", "C", "R". The text is never wrapped. Breaks the page
  // first when the cell would reach into the bottom margin.
  void cell(double w, double h = 0, std::string_view txt = "", std::string_view border = "", int ln = 0,
            std::string_view align = "", bool fill = false);

  // Places an image. data holds the image file (PNG) in memory; without data
  // the file named `name` is read. An image is decoded once per name: later
  // calls with the same name place it again. type "" takes the type from the
  // name's extension; only "png" is supported. x or y omitted: the current
  // position, and y then moves below the image (breaking the page when it
  // does not fit). w and h 0: 72 dpi; one of them 0: kept in proportion.
  void image(const std::string& name, std::optional<double> x = std::nullopt, std::optional<double> y = std::nullopt,
             double w = 0, double h = 0, std::string_view type = "",
             std::optional<std::string_view> data = std::nullopt);
  // Places an image whose samples the caller already holds.
  void image(const std::string& name, const Image& img, std::optional<double> x = std::nullopt,
             std::optional<double> y = std::nullopt, double w = 0, double h = 0);

  // --- letters and bar codes ---
  // Lays out a letter in the letter markup (headings underlined by "===",
  // signature blocks of a text line, a "___" rule and a caption) on a new
  // page: margins 20/15/20, page break 10 mm above the bottom, one cell of
  // height line_height per line. Returns the lines of the text.
  std::vector<std::string> append_text(std::string_view text, std::string_view font = "Helvetica", double size = 12,
                                       std::string_view style = "", double line_height = 5);
  // Draws a Code 39 bar code with its first bar at (x, y): w the wide
  // element (narrow w/3), h the bar height. iso adds the check character and
  // the start/stop characters. With iso, a character outside the Code 39 set
  // fails with ValueError before anything is drawn; without, a character that
  // has no pattern fails with KeyError carrying it.
  void code39(std::string_view txt, double x, double y, double w = 1.5, double h = 5.0, bool iso = false);

  // --- output ---
  // The complete file. An empty document gets one blank page.
  std::string output() const;
  // Writes the file through a temporary file and a rename, so the path holds
  // either the old file or the whole new one. Throws OSError on failure.
  void output(const std::filesystem::path& path) const;

 private:
  static constexpr double kPageWidth = 210.0;
  static constexpr double kPageHeight = 297.0;

  struct PlacedImage {
    int index;
    Image image;
  };

  void out(std::string_view content);
  void require_page() const;
  std::string color_op(int r, int g, int b, bool stroke) const;
  std::string font_op() const;
  void place(const std::string& name, const Image* img, std::optional<double> x, std::optional<double> y, double w,
             double h);

  std::vector<std::string> pages_;  // content streams, uncompressed
  double l_margin_ = 10, t_margin_ = 10, r_margin_ = 10, b_margin_ = 20;
  double c_margin_ = 1;  // inner margin of a cell's text
  bool auto_page_break_ = true;
  double x_ = 10, y_ = 10, lasth_ = 0;
  double line_width_ = 0.2;
  std::string draw_color_ = "0 G", fill_color_ = "0 g", text_color_ = "0 g";
  const CoreFont* font_ = nullptr;
  double font_size_pt_ = 12;
  std::vector<const CoreFont*> used_fonts_;  // in order of first use: /F1, /F2...
  std::map<std::string, PlacedImage> images_;
  std::string title_, subject_, author_, creator_;
  std::optional<nlohmann::ordered_json> sepa_info_;
};

}  // namespace kestrum::pdf
