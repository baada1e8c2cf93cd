/*
 * Runs LoadProgramMessageFile on a temporary directory and checks both the returned text and what
 * reached the pipe. Each test expects an exact message or none, so a stray write fails it.
 */
#include "src/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace printer_link {
namespace {

namespace fs = std::filesystem;

// A temporary working directory and a pipe standing in for standard error.
class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() {
    char pattern[] = "/tmp/catalogue_test_XXXXXX";
    // mkdtemp replaces the X's in place, so pattern has to be a writable array.
    dir_ = mkdtemp(pattern);
    EXPECT_EQ(pipe2(err_, O_CLOEXEC | O_NONBLOCK), 0);
  }
  ~CatalogueTest() override {
    fs::remove_all(dir_);
    close(err_[0]);
    close(err_[1]);
  }

  void WriteCatalogue(const std::string& text) {
    fs::create_directories(dir_ / "resources");
    std::ofstream(dir_ / "resources" / "program_messages.json",
                  std::ios::binary)
        << text;
  }

  // Empties the pipe, so a call returns only what was written since the last one. The write end
  // stays open, so no end of file comes: O_NONBLOCK makes read return -1 instead of waiting, which
  // ends the loop.
  std::string Err() {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_[0], buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
  }

  fs::path dir_;
  int err_[2];
};

TEST_F(CatalogueTest, ContentIsReturnedAsReadWhateverItHolds) {
  for (const std::string text :
       {"{\"PE0\":\"No printer found\"}", "", "not json {", "\xff\xfe{"}) {
    WriteCatalogue(text);
    EXPECT_EQ(LoadProgramMessageFile(dir_.string(), err_[1]), text);
    EXPECT_EQ(Err(), "") << text;
  }
}

TEST_F(CatalogueTest, MissingFileIsReportedWithoutLineFeed) {
  EXPECT_EQ(LoadProgramMessageFile(dir_.string(), err_[1]), "");
  EXPECT_EQ(Err(), "program_messages.json could not be found.");
}

TEST_F(CatalogueTest, UnreadableFileIsReported) {
  // A directory where the file should be opens but cannot be read.
  fs::create_directories(dir_ / "resources" / "program_messages.json");
  EXPECT_EQ(LoadProgramMessageFile(dir_.string(), err_[1]), "");
  EXPECT_EQ(Err(), "program_messages.json could not be found.");
}

TEST_F(CatalogueTest, PathIsNormalised) {
  WriteCatalogue("{}");
  fs::create_directories(dir_ / "sub");
  std::string messy = dir_.string() + "//sub/./../";
  EXPECT_EQ(LoadProgramMessageFile(messy, err_[1]), "{}");
  EXPECT_EQ(Err(), "");
}

TEST_F(CatalogueTest, UnknownDirectoryLeavesAPathRelativeToTheCurrentOne) {
  WriteCatalogue("{\"from\":\"cwd\"}");
  fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the destructor removes dir_.
  fs::current_path(dir_);
  std::string text = LoadProgramMessageFile("", err_[1]);
  fs::current_path(before);
  EXPECT_EQ(text, "{\"from\":\"cwd\"}");
  EXPECT_EQ(Err(), "");
}

}  // namespace
}  // namespace printer_link
