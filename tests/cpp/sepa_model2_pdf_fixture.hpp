// Test PDFs for the mandate info line.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace kestrum_test {

// A small but complete PDF (catalog, page tree, info dictionary with a
// title, cross-reference table), optionally with an info line before
// "startxref"; every line ends with eol.
inline std::string make_pdf(const std::string& eol, const std::string& info_line = "",
                            const std::string& title = "Mandate M000001") {
  std::string pdf = "%PDF-1.4" + eol;
  std::vector<size_t> offsets;
  auto obj = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj" + eol + body + eol + "endobj" + eol;
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
  obj("<<" + eol + "/Title (" + title + ")" + eol + "/Producer (kestrum)" + eol + ">>");
  size_t xref = pdf.size();
  pdf += "xref" + eol + "0 5" + eol + "0000000000 65535 f" + (eol.size() == 2 ? eol : " " + eol);
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n", off);
    pdf += line + (eol.size() == 2 ? eol : " " + eol);
  }
  pdf += "trailer" + eol + "<< /Size 5 /Root 1 0 R /Info 4 0 R >>" + eol;
  if (!info_line.empty()) pdf += "%%SEPA " + info_line + eol;
  pdf += "startxref" + eol + std::to_string(xref) + eol + "%%EOF" + eol;
  return pdf;
}

}  // namespace kestrum_test
