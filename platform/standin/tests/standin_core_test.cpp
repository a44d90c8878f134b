#include "standin/standin.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

class StandinCore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("standin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ZORV_STANDIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(StandinCore, JournalKeepsOneCallPerLineWithEscapedArguments) {
  standin::journal("libx", "f", {"a b", "line\nbreak", "", "back\\slash"});
  standin::journal("libx", "g", {});
  EXPECT_EQ(*standin::read_file((dir_ / "journal").string()),
            "libx f a\\sb line\\nbreak \"\" back\\\\slash\nlibx g\n");
}

TEST_F(StandinCore, ScriptedResultsAreConsumedInOrderAndTheLastOneStays) {
  EXPECT_EQ(standin::scripted("h", 7), 7);
  fs::create_directories(dir_ / "results");
  ASSERT_TRUE(standin::write_file((dir_ / "results" / "h").string(), "-1\n0x10\n3\n"));
  EXPECT_EQ(standin::scripted("h", 7), -1);
  EXPECT_EQ(standin::scripted("h", 7), 16);
  EXPECT_EQ(standin::scripted("h", 7), 3);
  EXPECT_EQ(standin::scripted("h", 7), 3);
}
