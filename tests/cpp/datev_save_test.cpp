// A failing save leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/errors.hpp"
#include "datev/save.hpp"

namespace {

namespace fs = std::filesystem;
using kestrum::datev::FileSet;
using kestrum::datev::write_file_set;

class DatevSave : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("datev_save_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directory(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), {})); }
  fs::path dir;
  // The second member cannot be created: the folder write fails half-way.
  const FileSet broken = {{"ED00001", "data"}, {"no/such/ED00002", "data"}};
};

TEST_F(DatevSave, ANewFolderAppearsWholeOrNotAtAll) {
  EXPECT_THROW(write_file_set(broken, (dir / "out").string()), kestrum::OSError);
  EXPECT_EQ(entries(), 0u);  // neither the folder nor its temporary twin
}

TEST_F(DatevSave, AnExistingEmptyFolderIsLeftEmpty) {
  fs::create_directory(dir / "out");
  EXPECT_THROW(write_file_set(broken, (dir / "out").string()), kestrum::OSError);
  EXPECT_TRUE(fs::is_empty(dir / "out"));
}

TEST_F(DatevSave, AnArchiveInAMissingFolderLeavesNothing) {
  EXPECT_THROW(write_file_set({{"EV01", "x"}}, (dir / "missing" / "out.zip").string()), kestrum::OSError);
  EXPECT_EQ(entries(), 0u);
}

TEST_F(DatevSave, NothingIsRenamedOverAPathThatAppeared) {
  fs::create_directory(dir / "out.zip");
  EXPECT_THROW(write_file_set({{"EV01", "x"}}, (dir / "out.zip").string()), kestrum::OSError);
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "out.zip"));
}

}  // namespace
