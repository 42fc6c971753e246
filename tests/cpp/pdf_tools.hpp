// Helpers for the PDF tests: standard command-line readers (qpdf, poppler,
// zbar) serve as independent checks of the files the writer produces.
#pragma once
#include <cstdio>
#include <filesystem>
#include <fstream>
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

inline Result run(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  Result r{-1, ""};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

inline bool have(const std::string& tool) { return run("command -v " + tool).status == 0; }

}  // namespace pdf_test
