// Assembly of the file: objects, classic cross-reference table, trailer, the
// mandate info line and the end marker.
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>

#include "core/atomic_file.hpp"
#include "core/pyjson.hpp"
#include "pdf/document.hpp"
#include "pdf/number.hpp"
#include "pdf/text.hpp"

namespace kestrum::pdf {
namespace {

// compressBound gives the worst-case size; compress2 lowers `size` to the bytes it actually wrote,
// and the buffer is cut to that.
std::string deflate(std::string_view data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw RuntimeError("zlib compression failed");
  out.resize(size);
  return out;
}

std::string base64(std::string_view data) {
  // EVP_EncodeBlock writes four characters per three bytes, padding the last group, plus a NUL: 5
  // bytes give 8 characters in a 9-byte buffer, and the returned 8 trims the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n);
  return out;
}

std::string ref(int obj) { return std::to_string(obj) + " 0 R"; }

// /Length is the size of the deflated bytes, which is what a reader must skip to reach endstream.
std::string stream_object(std::string_view dict_entries, std::string_view data) {
  std::string packed = deflate(data);
  return "<<" + std::string(dict_entries) + "/Filter /FlateDecode /Length " + std::to_string(packed.size()) +
         ">>\nstream\n" + packed + "\nendstream";
}

// Objects numbered from 1 in the order they are added; offsets recorded as
// the file is written.
class Writer {
 public:
  explicit Writer(std::string header) : file_(std::move(header)) {}
  void add(int number, const std::string& body) {
    // The offset table grows to the highest object number seen; object n's offset sits at index
    // n-1.
    if (offsets_.size() < static_cast<size_t>(number)) offsets_.resize(number);
    offsets_[number - 1] = file_.size();
    file_ += std::to_string(number) + " 0 obj\n" + body + "\nendobj\n";
  }
  std::string finish(int info, const std::optional<std::string>& sepa_line) {
    const size_t xref = file_.size();
    // One subsection from object 0, whose entry is the head of the free list with generation
    // 65535.
    file_ += "xref\n0 " + std::to_string(offsets_.size() + 1) + "\n0000000000 65535 f \n";
    char entry[24];
    for (size_t off : offsets_) {
      // Each entry is exactly 20 bytes (ten-digit offset, space, generation, space, n, space,
      // newline), as the fixed-width table needs; 24 leaves room for the NUL.
      std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", off);
      file_ += entry;
    }
    file_ +=
        "trailer\n<<\n/Size " + std::to_string(offsets_.size() + 1) + "\n/Root 1 0 R\n/Info " + ref(info) + "\n>>\n";
    // The mandate info line: a comment after the table, so no offset moves.
    if (sepa_line) file_ += *sepa_line + "\n";
    // startxref holds the byte offset of the xref keyword, taken before the table was appended.
    file_ += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    // The file is moved out, so finish is called once per Writer.
    return std::move(file_);
  }

 private:
  std::string file_;
  std::vector<size_t> offsets_;
};

}  // namespace

std::string Document::output() const {
  // Serialise the record first: a record that cannot be written fails the
  // output before anything is produced.
  std::optional<std::string> sepa_line;
  if (sepa_info_) sepa_line = "%%SEPA " + base64(py_json_dumps(*sepa_info_));

  std::string info = "<<\n/Producer " + info_text_string(kProducer);
  const std::pair<const char*, const std::string*> entries[] = {
      {"Title", &title_}, {"Subject", &subject_}, {"Author", &author_}, {"Creator", &creator_}};
  for (const auto& [key, value] : entries)
    if (!value->empty()) info += "\n/" + std::string(key) + " " + info_text_string(*value);
  info += "\n>>";

  // A document without pages still gets one page with an empty content stream, so the page tree is
  // never empty.
  const std::vector<std::string> blank(1);
  const std::vector<std::string>& pages = pages_.empty() ? blank : pages_;

  // 1 catalog, 2 page tree, 3 info, 4 resources, then fonts, images, pages.
  const int first_font = 5;
  // With 2 fonts and 3 images, fonts are objects 5-6, images 7-9, and pages start at 10.
  const int first_image = first_font + static_cast<int>(used_fonts_.size());
  const int first_page = first_image + static_cast<int>(images_.size());

  std::string kids;
  // Each page takes two numbers, its dictionary and its content stream, so page i is first_page +
  // 2i and its contents the number after it.
  for (size_t i = 0; i < pages.size(); ++i) kids += (i ? " " : "") + ref(first_page + 2 * static_cast<int>(i));

  // The comment line of bytes above 127 marks the file as binary for tools that check.
  Writer w("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
  w.add(1, "<<\n/Type /Catalog\n/Pages 2 0 R\n>>");
  w.add(2, "<<\n/Type /Pages\n/Kids [" + kids + "]\n/Count " + std::to_string(pages.size()) + "\n/MediaBox [0 0 " +
               num(kPageWidth * kScale) + " " + num(kPageHeight * kScale) + "]\n>>");
  w.add(3, info);

  std::string fonts, xobjects;
  for (size_t i = 0; i < used_fonts_.size(); ++i)
    fonts += "/F" + std::to_string(i + 1) + " " + ref(first_font + static_cast<int>(i)) + " ";
  // placed.index is 1-based, so image I1 is object first_image.
  for (const auto& [name, placed] : images_)
    xobjects += "/I" + std::to_string(placed.index) + " " + ref(first_image + placed.index - 1) + " ";
  w.add(4, "<<\n/ProcSet [/PDF /Text /ImageB /ImageC /ImageI]\n/Font <<" + fonts + ">>\n/XObject <<" + xobjects +
               ">>\n>>");

  for (size_t i = 0; i < used_fonts_.size(); ++i)
    w.add(first_font + static_cast<int>(i), "<<\n/Type /Font\n/Subtype /Type1\n/BaseFont /" +
                                                used_fonts_[i]->base_font + "\n/Encoding /WinAnsiEncoding\n>>");

  // images_ is iterated by name, so the images are put back into index order; objects are then
  // added in increasing number.
  std::vector<const PlacedImage*> by_index(images_.size());
  for (const auto& [name, placed] : images_) by_index[placed.index - 1] = &placed;
  for (const PlacedImage* placed : by_index) {
    const Image& img = placed->image;
    w.add(first_image + placed->index - 1,
          stream_object("/Type /XObject /Subtype /Image /Width " + std::to_string(img.width) + " /Height " +
                            std::to_string(img.height) + " /ColorSpace " +
                            (img.components == 3 ? "/DeviceRGB" : "/DeviceGray") + " /BitsPerComponent " +
                            std::to_string(img.bits) + " ",
                        img.samples));
  }

  for (size_t i = 0; i < pages.size(); ++i) {
    const int page = first_page + 2 * static_cast<int>(i);
    // Every page shares resource dictionary 4, which lists all fonts and images.
    w.add(page, "<<\n/Type /Page\n/Parent 2 0 R\n/Resources 4 0 R\n/Contents " + ref(page + 1) + "\n>>");
    w.add(page + 1, stream_object("", pages[i]));
  }
  return w.finish(3, sepa_line);
}

void Document::output(const std::filesystem::path& path) const {
  // A fresh file (the umask applies as for any new file) that replaces the
  // target once it is complete.
  write_file_atomically(path.string(), output());
}

}  // namespace kestrum::pdf
