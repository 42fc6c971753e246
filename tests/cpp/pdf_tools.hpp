// Helpers for the PDF tests: standard command-line readers (qpdf, poppler,
// zbar) serve as independent checks of the files the writer produces.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace pdf_test {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/kestrum-pdf-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path / name, std::ios::binary) << bytes;
    return path / name;
  }
};

struct Result {
  int status;
  std::string out;
};

// Runs a shell command; stderr is merged into the output unless dropped.
inline Result run(const std::string& cmd, bool with_stderr = true) {
  FILE* p = popen((cmd + (with_stderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  Result r{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

inline bool have(const std::string& tool) { return run("command -v " + tool).status == 0; }

}  // namespace pdf_test

#include <zlib.h>

#include <regex>
#include <vector>

namespace pdf_test {

// The page content streams of a file this writer produced, inflated, with
// "/Fn" font names replaced by their base font names ("/Helvetica-Bold").
inline std::vector<std::string> page_contents(const std::string& pdf) {
  std::map<std::string, std::string> base_fonts;  // "F1" -> "Helvetica"
  std::map<std::string, std::string> obj_font;    // "5" -> "Helvetica"
  static const std::regex font_obj(R"((\d+) 0 obj\n<<\n/Type /Font\n/Subtype /Type1\n/BaseFont /(\S+))");
  for (std::sregex_iterator it(pdf.begin(), pdf.end(), font_obj), end; it != end; ++it) obj_font[(*it)[1]] = (*it)[2];
  static const std::regex font_ref(R"(/(F\d+) (\d+) 0 R)");
  for (std::sregex_iterator it(pdf.begin(), pdf.end(), font_ref), end; it != end; ++it)
    base_fonts[(*it)[1]] = obj_font[(*it)[2]];

  std::vector<std::string> pages;
  const std::string open = "<</Filter /FlateDecode /Length ";
  for (size_t pos = pdf.find(open); pos != std::string::npos; pos = pdf.find(open, pos + 1)) {
    size_t len = std::stoul(pdf.substr(pos + open.size()));
    size_t start = pdf.find("stream\n", pos) + 7;
    std::string out(1 << 20, '\0');
    uLongf out_len = out.size();
    uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, reinterpret_cast<const Bytef*>(pdf.data() + start), len);
    out.resize(out_len);
    std::string named;
    static const std::regex fname(R"(/(F\d+) )");
    std::string rest = out;
    std::smatch m;
    while (std::regex_search(rest, m, fname)) {
      named += m.prefix().str() + "/" + base_fonts[m[1]] + " ";
      rest = m.suffix();
    }
    pages.push_back(named + rest);
  }
  return pages;
}

}  // namespace pdf_test
