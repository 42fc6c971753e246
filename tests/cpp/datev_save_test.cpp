// A failing save leaves nothing behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/errors.hpp"
#include "datev/kne.hpp"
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

// What appears at the output between the save's check and its rename.
std::function<void()> appear;

int appear_at_rename(kestrum::atomic_file_testing::Step step) {
  if (step == kestrum::atomic_file_testing::Step::kRename && appear) std::exchange(appear, nullptr)();
  return 0;
}

struct Appearing {
  const char* name;
  const char* output;
  bool empty_folder_before;  // the output is an empty folder when the save starts
};

class DatevSaveRace : public DatevSave, public ::testing::WithParamInterface<Appearing> {
 protected:
  void SetUp() override {
    DatevSave::SetUp();
    kestrum::atomic_file_testing::set_fault_hook(appear_at_rename);
  }
  void TearDown() override {
    kestrum::atomic_file_testing::set_fault_hook(nullptr);
    appear = nullptr;
    DatevSave::TearDown();
  }
  static std::string read(const fs::path& p) {
    std::ostringstream s;
    s << std::ifstream(p, std::ios::binary).rdbuf();
    return s.str();
  }
};

// Refused as an output that was there from the start: the caller sees one
// error, whichever way the race went, and what appeared stays as it is.
TEST_P(DatevSaveRace, AnOutputThatAppearsMeanwhileIsRefusedAsExisting) {
  kestrum::datev::DatevKNE kne("1234567", "Adviser", "12345");
  kestrum::datev::Record r;
  r.set("account", kestrum::datev::Value::of_integer("10000"));
  r.set("name1", kestrum::datev::Value::of_text("Meier GmbH"));
  kne.add("", std::nullopt, r);
  const fs::path out = dir / GetParam().output;
  if (GetParam().empty_folder_before) fs::create_directory(out);
  // The zip archive itself, or in the folder every file the save writes.
  std::vector<fs::path> planted;
  if (out.extension() == ".zip") {
    planted.push_back(out);
  } else {
    for (const auto& [name, data] : kne.as_dict()) planted.push_back(out / name);
  }
  appear = [&] {
    fs::create_directories(out.parent_path());
    if (out.extension() != ".zip") fs::create_directories(out);
    for (const fs::path& p : planted) std::ofstream(p, std::ios::binary) << "keep";
  };
  try {
    kne.save(out.string());
    ADD_FAILURE() << "saved";
  } catch (const kestrum::OSError& e) {
    EXPECT_EQ(e.err(), EEXIST);
    EXPECT_EQ(e.message(), "path already exists");
    EXPECT_EQ(e.filename(), out.string());
  }
  EXPECT_FALSE(appear);      // the race did happen
  EXPECT_EQ(entries(), 1u);  // no temporary twin beside the output
  for (const fs::path& p : planted) EXPECT_EQ(read(p), "keep") << p;
  if (out.extension() != ".zip") {
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(out), {})), planted.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DatevSaveRace,
                         ::testing::Values(Appearing{"archive", "out.zip", false},
                                           Appearing{"new_folder", "out", false},
                                           Appearing{"empty_folder", "out", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
