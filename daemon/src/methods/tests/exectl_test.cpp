// The execution whitelist and attribute methods against the execution-control
// stand-ins, inside the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "direct_call.hpp"

namespace pexar::daemon::testing {
namespace {

using namespace std::chrono_literals;
using Entries = std::vector<bus::FileEntry>;
const std::vector<std::string> kThree = {"/usr/bin/a", "/usr/bin/b b", "/usr/bin/c"};

struct ChangeCase {
  const char* method;
  std::vector<Arg> args;
  std::string journal;  // library, function and arguments as journaled

  std::string function() const {
    const auto start = journal.find(' ') + 1;
    return journal.substr(start, journal.find(' ', start) - start);
  }
};

TEST(ExectlChangeTest, EachMethodCallsItsFunctionAndRepliesItsResult) {
  const std::vector<ChangeCase> cases = {
      {"ExectlXattrSet", {std::string("/x")}, "libpexar2_exectl exectl_xattr_set /x"},
      {"ExectlXattrMultiSet", {kThree}, "libpexar2_exectl exectl_xattr_multi_set 3 /usr/bin/a /usr/bin/b\\sb /usr/bin/c"},
      {"ExectlXattrSetForDir", {std::string("/d")}, "libpexar2_exectl exectl_xattr_set_for_dir /d"},
      {"ExectlXattrClear", {std::string("/x")}, "libpexar2_exectl exectl_xattr_clear /x"},
      {"ExectlXattrMultiClear", {std::vector<std::string>{}}, "libpexar2_exectl exectl_xattr_multi_clear 0 (null)"},
      {"ExectlXattrClearForDir", {std::string("/d")}, "libpexar2_exectl exectl_xattr_clear_for_dir /d"},
      {"ExectlWlistAdd", {std::string("rel/../x")}, "libpexar2_exectl_wlist exectl_wlist_add rel/../x"},
      {"ExectlWlistMultiAdd", {kThree}, "libpexar2_exectl_wlist exectl_wlist_multi_add 3 /usr/bin/a /usr/bin/b\\sb /usr/bin/c"},
      {"ExectlWlistAddByDir", {std::string("/d")}, "libpexar2_exectl_wlist exectl_wlist_add_by_dir /d"},
      {"ExectlWlistUpdate", {std::string("/x")}, "libpexar2_exectl_wlist exectl_wlist_update /x"},
      {"ExectlWlistMultiUpdate", {std::vector<std::string>{"", "/a", "/a"}},
       "libpexar2_exectl_wlist exectl_wlist_multi_update 3 \"\" /a /a"},
      {"ExectlWlistUpdateByDir", {std::string("/d")}, "libpexar2_exectl_wlist exectl_wlist_update_by_dir /d"},
      {"ExectlWlistDelete", {std::string("/x")}, "libpexar2_exectl_wlist exectl_wlist_delete /x"},
      {"ExectlWlistMultiDelete", {kThree}, "libpexar2_exectl_wlist exectl_wlist_multi_delete 3 /usr/bin/a /usr/bin/b\\sb /usr/bin/c"},
      {"ExectlWlistDeleteByDir", {std::string("/d")}, "libpexar2_exectl_wlist exectl_wlist_delete_by_dir /d"},
      {"ExectlWlistChangeStatus", {std::string("/x"), std::int32_t{-1}},
       "libpexar2_exectl_wlist exectl_wlist_change_status /x -1"},
      {"ExectlWlistMultiChangeStatus", {kThree, std::int32_t{7}},
       "libpexar2_exectl_wlist exectl_wlist_multi_change_status 3 /usr/bin/a /usr/bin/b\\sb /usr/bin/c 7"},
  };
  // Scripted results, a refusal-like 3 and negative values among them, come back unchanged.
  for (int result : {-22, 3, 9}) {
    for (const auto& c : cases) {
      reset_standins();
      sb::script_result(c.function(), {result});
      EXPECT_EQ(code_of(call(c.method, c.args)), result) << c.method;
      EXPECT_EQ(sb::journal(), std::vector<std::string>{c.journal}) << c.method;
    }
  }
}

TEST(ExectlChangeTest, ChangesReachTheWhitelist) {
  reset_standins();
  sb::write_file("/tmp/tool", "#!/bin/sh\n");
  EXPECT_EQ(code_of(call("ExectlWlistAdd", {std::string("/tmp/tool")})), 0);
  EXPECT_EQ(code_of(call("ExectlWlistChangeStatus", {std::string("/tmp/tool"), std::int32_t{7}})), 0);
  auto entries = std::get<Entries>(call("ExectlWlistLoadByPath", {std::string("/tmp/tool")}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fpath, "/tmp/tool");
  EXPECT_EQ(entries[0].status, 7);
  EXPECT_EQ(entries[0].hash.size(), 64u);
  EXPECT_EQ(code_of(call("ExectlWlistDelete", {std::string("/tmp/tool")})), 0);
  EXPECT_EQ(code_of(call("ExectlWlistDelete", {std::string("/tmp/tool")})), -2) << "-ENOENT passed on";
}

class ExectlQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_standins();
    // fpath hash dtype ftype status; (null) is a NULL text.
    sb::write_file("/run/zorv-standin/state/exectl_wlist",
                   "/usr/bin/a aa 2 1 3\n"
                   "(null) bb 1 1 1\n"
                   "/usr/bin/c (null) 4 5 6\n"
                   "/usr/bin/\\xff\\xfed dd 1 2 0\n");
  }
};

TEST_F(ExectlQueryTest, ListsSkipEntriesWithoutPathAndAreReleasedOnce) {
  const Entries expected = {{"/usr/bin/a", "aa", 2, 1, 3},
                            {"/usr/bin/c", "", 4, 5, 6},
                            {"/usr/bin/\xEF\xBF\xBD\xEF\xBF\xBD" "d", "dd", 1, 2, 0}};
  EXPECT_EQ(std::get<Entries>(call("ExectlWlistLoadAll", {})), expected);
  EXPECT_EQ(calls_of("libpexar2_exectl"), std::vector<std::string>{"exectl_objs_free 4"});

  sb::clear_journal();
  EXPECT_EQ(std::get<Entries>(call("ExectlWlistLoad", {std::string("/usr/bin/c")})), Entries{expected[1]});
  EXPECT_EQ(sb::journal(), (std::vector<std::string>{"libpexar2_exectl_wlist exectl_wlist_load /usr/bin/c",
                                                       "libpexar2_exectl exectl_objs_free 1"}));

  // An empty list is released too; a failed load is not.
  sb::write_file("/run/zorv-standin/state/exectl_wlist", "");
  sb::clear_journal();
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoadAll", {})).empty());
  EXPECT_EQ(calls_of("libpexar2_exectl"), std::vector<std::string>{"exectl_objs_free 0"});
  for (const char* loader : {"exectl_wlist_load_all", "exectl_wlist_load"}) {
    sb::script_result(loader, {-5});
  }
  sb::clear_journal();
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoadAll", {})).empty());
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoad", {std::string("k")})).empty());
  EXPECT_TRUE(calls_of("libpexar2_exectl").empty());
}

TEST_F(ExectlQueryTest, LoadByPathReleasesWhatTheLibraryStored) {
  EXPECT_EQ(std::get<Entries>(call("ExectlWlistLoadByPath", {std::string("/usr/bin/a")})),
            (Entries{{"/usr/bin/a", "aa", 2, 1, 3}}));
  EXPECT_EQ(calls_of("libpexar2_exectl"), std::vector<std::string>{"exectl_obj_free /usr/bin/a aa"});

  // Not listed: nothing stored, nothing released.
  sb::clear_journal();
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoadByPath", {std::string("/nope")})).empty());
  EXPECT_TRUE(calls_of("libpexar2_exectl").empty());

  // Success with a NULL path but a hash: no entry, and the hash is released.
  sb::write_file("/run/zorv-standin/results/exectl_wlist_load_by_path.item", "(null) hh 1 1 1\n");
  sb::clear_journal();
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoadByPath", {std::string("/any")})).empty());
  EXPECT_EQ(calls_of("libpexar2_exectl"), std::vector<std::string>{"exectl_obj_free (null) hh"});
}

TEST_F(ExectlQueryTest, Texts) {
  EXPECT_EQ(std::get<std::string>(call("ExectlWlistGetHashByPath", {std::string("/usr/bin/a")})), "aa");
  EXPECT_EQ(std::get<std::string>(call("ExectlWlistGetHashByPath", {std::string("/usr/bin/c")})), "");
  EXPECT_EQ(std::get<std::string>(call("ExectlWlistGetHashByPath", {std::string("/nope")})), "");
  EXPECT_TRUE(calls_of("libpexar2_exectl").empty()) << "the hash text is never released";

  sb::write_file("/run/zorv-standin/state/exectl_xattrs", "/usr/bin/a v\\xff1\n");
  EXPECT_EQ(std::get<std::string>(call("ExectlXattrGet", {std::string("/usr/bin/a")})), "v\xEF\xBF\xBD" "1");
  EXPECT_EQ(std::get<std::string>(call("ExectlXattrGet", {std::string("/nope")})), "");
  // A failure that still stored a text: the text is the reply.
  sb::script_result("exectl_xattr_get", {-5});
  EXPECT_EQ(std::get<std::string>(call("ExectlXattrGet", {std::string("/usr/bin/a")})), "v\xEF\xBF\xBD" "1");
}

TEST(ExectlTextTest, TextsWithANulByteNeverReachTheLibrary) {
  reset_standins();
  const std::string nul("/a\0b", 4);
  EXPECT_EQ(code_of(call("ExectlWlistAdd", {nul})), -22);
  EXPECT_EQ(code_of(call("ExectlWlistMultiAdd", {std::vector<std::string>{"/ok", nul}})), -22);
  EXPECT_EQ(code_of(call("ExectlWlistChangeStatus", {nul, std::int32_t{1}})), -22);
  EXPECT_TRUE(std::get<Entries>(call("ExectlWlistLoadByPath", {nul})).empty());
  EXPECT_EQ(std::get<std::string>(call("ExectlXattrGet", {nul})), "");
  EXPECT_TRUE(sb::journal().empty());
}

// Calls whose library call outlives its wait: the stand-in reads its scripted
// result from a pipe nobody writes yet (block_result), and the waits are short.
class ExectlWaitTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_standins(); }
  void TearDown() override { set_exectl_limits({}); }

  // What `method` answers for user `uid` once the call of its function that was
  // left behind has returned and the function is called again (waiting minutes
  // at most).
  static std::int32_t once_called_again(const char* method, const std::vector<Arg>& args,
                                        std::uint32_t uid = ::getuid()) {
    set_exectl_limits({});
    std::int32_t r = kPlatformCallDidNotReturn;
    for (int i = 0; i < 300000 && r == kPlatformCallDidNotReturn; ++i) {
      r = code_of(call_as(uid, method, args));
      if (r == kPlatformCallDidNotReturn) std::this_thread::sleep_for(1ms);
    }
    return r;
  }
};

// Whatever the call left behind answers later, the change answers that it did not return.
TEST_F(ExectlWaitTest, AChangePastItsWaitAnswersThatItDidNotReturn) {
  set_exectl_limits({50ms, 50ms});
  struct Case {
    const char* method;
    std::vector<Arg> args;
    const char* function;
  };
  const std::vector<Case> cases = {
      {"ExectlWlistAdd", {std::string("/usr/bin/a")}, "exectl_wlist_add"},
      {"ExectlXattrMultiSet", {kThree}, "exectl_xattr_multi_set"},
      {"ExectlWlistDeleteByDir", {std::string("/usr")}, "exectl_wlist_delete_by_dir"},
  };
  for (const auto& c : cases) {
    block_result(c.function);
    EXPECT_EQ(code_of(call(c.method, c.args)), -110) << c.method;
    release_result(c.function, "5\n");
  }
  for (const auto& c : cases) EXPECT_EQ(once_called_again(c.method, c.args), 5) << c.method;
}

// A change that hangs on one user's file is refused for that user only: while it
// hangs, another user's change of the same function is made and answers the
// library's result.
TEST_F(ExectlWaitTest, AChangeHungForOneUserLeavesOtherUsersChangesOfItsFunction) {
  set_exectl_limits({50ms, 50ms});
  block_result("exectl_wlist_add");
  EXPECT_EQ(code_of(call_as(1000, "ExectlWlistAdd", {std::string("/mnt/hung/a")})), -110);
  EXPECT_EQ(code_of(call_as(1000, "ExectlWlistAdd", {std::string("/mnt/hung/b")})), -110);
  const int hung = hold_blocked_call("exectl_wlist_add", "7\n");

  set_exectl_limits({});
  EXPECT_EQ(code_of(call_as(1001, "ExectlWlistAdd", {std::string("/tmp/b")})), 7);
  EXPECT_EQ(calls_of("libpexar2_exectl_wlist"),
            (std::vector<std::string>{"exectl_wlist_add /mnt/hung/a", "exectl_wlist_add /tmp/b"}))
      << "user 1000's second change is refused without being made";
  release_call(hung, "7\n");
  EXPECT_EQ(once_called_again("ExectlWlistAdd", {std::string("/mnt/hung/a")}, 1000), 7);
}

// An add by directory is waited for as long as a tree takes: one still running
// when a call about one file, made after it began, has outlived its own wait
// answers its own result.
TEST_F(ExectlWaitTest, AnAddByDirectoryPastTheWaitOfOneFileAnswersItsResult) {
  sb::write_file("/tmp/tree/tool", "#!/bin/sh\n");
  set_exectl_limits({.one_file = 50ms});
  block_result("exectl_wlist_add_by_dir");
  auto by_dir = std::async(std::launch::async,
                           [] { return code_of(call("ExectlWlistAddByDir", {std::string("/tmp/tree")})); });
  const int in_library = hold_blocked_call("exectl_wlist_add_by_dir", "0\n");
  ASSERT_GE(in_library, 0) << "the add never reached the library";
  block_result("exectl_wlist_update");
  EXPECT_EQ(code_of(call("ExectlWlistUpdate", {std::string("/tmp/tree/tool")})), -110);

  release_call(in_library, "0\n");
  EXPECT_EQ(by_dir.get(), 0);
  release_result("exectl_wlist_update", "0\n");
  EXPECT_EQ(once_called_again("ExectlWlistUpdate", {std::string("/tmp/tree/tool")}), 0);
  auto entries = std::get<Entries>(call("ExectlWlistLoadByPath", {std::string("/tmp/tree/tool")}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fpath, "/tmp/tree/tool");
}

}  // namespace
}  // namespace pexar::daemon::testing
