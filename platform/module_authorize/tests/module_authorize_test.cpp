#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "standin/standin.hpp"
#include "vdsdk/module_authorize.h"

namespace fs = std::filesystem;

namespace {

class ModuleAuthorizeStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tdv-standin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ZORV_STANDIN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // write_file does not create directories, so the parent is made first.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(standin::write_file((dir_ / rel).string(), text));
  }
  // Result and permission of one query, the permission preset to -1 as callers do.
  std::pair<int, int32_t> ask(uint32_t pid, uint32_t module) {
    int32_t perm = -1;
    int r = tdv_get_permission_bypid(pid, module, &perm, 0);
    return {r, perm};
  }
  fs::path dir_;
};

TEST_F(ModuleAuthorizeStandin, AnswersTheFirstMatchingRule) {
  // A missing rule file is not an error: the call succeeds and stores DENIED.
  EXPECT_EQ(ask(10, 1), std::make_pair(0, TDV_PERMISSION_DENIED));  // no rules at all
  write("state/tdv_permissions",
        "# pid module permission\n"
        "10 1 1\n"
        "10 * 7\n"
        "* 3 none\n"
        "\n"
        "* * -2\n");
  struct Case {
    uint32_t pid, module;
    int result;
    int32_t perm;
  } cases[] = {
      {10, 1, 0, 1},   // exact
      {10, 4, 0, 7},   // any module of pid 10
      {11, 3, 0, -1},  // succeeds without storing anything
      {11, 1, 0, -2},  // catch-all
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.pid, c.module), std::make_pair(c.result, c.perm)) << c.pid << " " << c.module;
  // The null pointer is rejected only after the call is journalled, which gives the sixth journal
  // line.
  EXPECT_EQ(tdv_get_permission_bypid(10, 1, nullptr, 0), -EINVAL);
  EXPECT_EQ(*standin::read_file((dir_ / "journal").string()),
            "libvdsdk_module_authorize tdv_get_permission_bypid 10 1 0\n"
            "libvdsdk_module_authorize tdv_get_permission_bypid 10 1 0\n"
            "libvdsdk_module_authorize tdv_get_permission_bypid 10 4 0\n"
            "libvdsdk_module_authorize tdv_get_permission_bypid 11 3 0\n"
            "libvdsdk_module_authorize tdv_get_permission_bypid 11 1 0\n"
            "libvdsdk_module_authorize tdv_get_permission_bypid 10 1 0\n");
}

TEST_F(ModuleAuthorizeStandin, ScriptedFailuresAndBadRulesStoreNothing) {
  write("state/tdv_permissions", "* * 1\n");
  write("results/tdv_get_permission_bypid", "-2\n0\n");
  // The scripted -2 returns before the rules are read, so the permission stays -1. The remaining 0
  // then stays for every later call.
  EXPECT_EQ(ask(1, 1), std::make_pair(-2, -1));
  EXPECT_EQ(ask(1, 1), std::make_pair(0, 1));
  // Each file fails as a whole: too few fields, a non-numeric pid, a bad permission, an extra
  // field, and a malformed line after a matching rule. The last one fails because every line is
  // parsed before any is matched.
  for (const char* bad : {"1 1\n", "x 1 1\n", "1 1 yes\n", "1 1 1 1\n", "* * 1\n-1 1 1\n"}) {
    write("state/tdv_permissions", bad);
    EXPECT_EQ(ask(1, 1), std::make_pair(-EIO, -1)) << bad;
  }
}

}  // namespace
