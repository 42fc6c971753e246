// The core's errors as callers receive them: messages whole, NULs included,
// and paths holding a NUL refused by every file primitive before it touches
// the file system (the system calls would end the path at the NUL).
#include "core/errors.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/lockfile.hpp"
#include "core/read_file.hpp"
#include "datev/kne.hpp"

using namespace kestrum;
namespace fs = std::filesystem;

TEST(Errors, MessageKeepsEveryByte) {
  // The explicit length of 22 keeps the NUL and the "R'" after it in the string; without it the
  // text would end at "invalid currency 'E".
  const std::string quoted("invalid currency 'E\0R'", 22);
  EXPECT_EQ(ValueError(quoted).message(), quoted);
  EXPECT_EQ(KeyError(std::string("'\0'", 3)).message(), std::string("'\0'", 3));
  EXPECT_EQ(RuntimeError("plain").message(), "plain");
  // The message is the second argument, compared with its NUL; 2 and "f" go to other fields.
  EXPECT_EQ(OSError(2, std::string("a\0b", 3), "f").message(), std::string("a\0b", 3));
}

TEST(Errors, ErrorCodeBecomesOSErrorWithErrno) {
  try {
    // The error code's value comes back as err(), its text as strerror gives it, and the path as
    // filename().
    throw_error_code(std::make_error_code(std::errc::filename_too_long), "/x");
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const OSError& e) {
    EXPECT_EQ(e.err(), ENAMETOOLONG);
    EXPECT_EQ(e.message(), std::strerror(ENAMETOOLONG));
    EXPECT_EQ(e.filename(), "/x");
  }
}

TEST(Errors, PathsWithNulAreRefusedBeforeAnythingIsTouched) {
  // The process id gives each concurrent run its own folder.
  const fs::path dir = fs::temp_directory_path() / ("kestrum-nul-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // cut is where a system call would end the path: dir/a.
  const std::string cut = (dir / "a").string();
  const std::string path = cut + std::string("\0b", 2);
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"read_file", [&] { read_file(path); }},
      {"write_file_atomically", [&] { write_file_atomically(path, "x"); }},
      {"AtomicDirectory", [&] { AtomicDirectory{path}; }},
      {"AtomicDirectory::add_file",
       [&] {
         // The folder's own path is valid; only the file name holds the NUL.
         AtomicDirectory folder(cut);
         folder.add_file(std::string("f\0g", 3), "x");
       }},
      {"FileMode::of_existing", [&] { FileMode::of_existing(path); }},
      {"absolute_path", [&] { absolute_path(path); }},
      {"LockFile", [&] { LockFile{path}; }},
      {"DatevKNE::save", [&] { datev::DatevKNE("1234567", "Adviser", "12345").save(path); }},
  };
  // Any exception other than ValueError leaves the loop and fails the test.
  for (auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name;
    } catch (const ValueError& e) { EXPECT_EQ(e.message(), "embedded null byte") << name; }
    // After every call the folder must still be empty, so nothing was created at cut or elsewhere.
    EXPECT_TRUE(fs::is_empty(dir)) << name;
  }
  fs::remove_all(dir);
}
