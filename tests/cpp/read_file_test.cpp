// Reading a whole file: every byte past the reader's buffer, and the errno
// and path of a file that cannot be read.
#include "core/read_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

using namespace kestrum;
namespace fs = std::filesystem;

// The directory name carries the process id, so concurrent runs of this test do not share the
// file; the empty case checks that a zero-length file reads as an empty string.
TEST(ReadFile, ReturnsEveryByte) {
  fs::path dir = fs::temp_directory_path() / ("kestrum-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::string data(200000, '\0');
  // Multiplying by 7 and truncating to char runs through every byte value, zero among them, so any
  // byte dropped, cut off at a NUL or translated shows as a mismatch.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = (dir / "data.bin").string();
  for (const std::string& content : {std::string(), data}) {
    {
      // The inner scope closes the stream before read_file opens the path, and trunc lets the
      // second content fully replace the first.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << content;
    }
    EXPECT_EQ(read_file(path), content);
  }
  fs::remove_all(dir);
}

TEST(ReadFile, FailuresCarryErrnoAndPath) {
  const std::string missing = "/nonexistent-kestrum-dir/file";
  // Each error must name the exact path passed in, not a resolved or normalised one.
  for (auto [path, err] : {std::pair{missing, ENOENT}, std::pair{fs::temp_directory_path().string(), EISDIR}}) {
    try {
      read_file(path);
      // Reached only if read_file returned instead of throwing.
      FAIL() << path;
    } catch (const OSError& e) {
      EXPECT_EQ(e.err(), err) << path;
      EXPECT_EQ(e.filename(), path);
    }
  }
}
