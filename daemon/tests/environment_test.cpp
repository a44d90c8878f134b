/*
 * Tests check_env_block, which takes a null-terminated array of environment entries and returns
 * true when none names a loader variable, and check_not_symlink, which returns an empty string for
 * a usable path and an error message otherwise.
 */
#include "pexar/daemon/environment.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace stdfs = std::filesystem;
using pexar::daemon::check_env_block;
using pexar::daemon::check_not_symlink;

TEST(OwnEnv, RefusesExactlyTheThreeLoaderVariables) {
  struct Case {
    std::vector<const char*> env;
    bool clean;
  };
  // Names match exactly and case-sensitively, up to any "=", so near names pass while a bare name
  // is refused, and high bytes in one entry do not hide a loader name in the next.
  const Case cases[] = {
      {{"PATH=/bin", "HOME=/root"}, true},
      {{"PATH=/bin", "LD_PRELOAD=/x.so"}, false},
      {{"LD_PRELOAD="}, false},
      {{"LD_LIBRARY_PATH=/tmp"}, false},
      {{"LD_AUDIT=a"}, false},
      {{"LD_PRELOAD"}, false},  // no "=" at all: still the name
      {{"XLD_PRELOAD=1", "LD_PRELOADX=1", "ld_preload=1", "LD_BIND_NOW=1"}, true},
      {{"\xff\xfe=bad", "LD_AUDIT=\xff"}, false},
      {{}, true},
  };
  for (const auto& c : cases) {
    std::vector<const char*> env = c.env;
    // check_env_block takes an environ-style array, so each list must end in nullptr.
    env.push_back(nullptr);
    EXPECT_EQ(check_env_block(env.data()), c.clean) << (c.env.empty() ? "(empty)" : c.env.back());
  }
}

TEST(NotSymlink, PassesFilesAndMissingPathsRefusesLinks) {
  // The process id keeps concurrent runs apart, and remove_all first clears any leftover
  // directory.
  stdfs::path dir = stdfs::temp_directory_path() / ("pexar-checks-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  stdfs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  stdfs::create_symlink(dir / "file", dir / "link");
  // A link whose target is missing is still refused, so the check looks at the link itself and not
  // at what it points to.
  stdfs::create_symlink(dir / "none", dir / "dangling");
  EXPECT_EQ(check_not_symlink((dir / "file").string()), "");
  EXPECT_EQ(check_not_symlink((dir / "missing").string()), "");
  EXPECT_EQ(check_not_symlink((dir / "link").string()),
            "Security check failed: path is a symlink: " + (dir / "link").string());
  EXPECT_EQ(check_not_symlink((dir / "dangling").string()),
            "Security check failed: path is a symlink: " + (dir / "dangling").string());
  auto through_file = check_not_symlink((dir / "file" / "x").string());
  // Only the prefix is compared: rfind at position 0 returns 0 exactly when the message starts
  // with that text.
  EXPECT_EQ(through_file.rfind("Failed to check path metadata: Not a directory", 0), 0u);
  stdfs::remove_all(dir);
}
