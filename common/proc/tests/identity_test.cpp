#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pexar/proc/identity.hpp"

namespace fs = std::filesystem;
using namespace pexar::proc;

namespace {

// A hand-made directory laid out like /proc/<pid>.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pexar-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    write("stat", "42 (a) b) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  void exe(const std::string& target) { fs::create_symlink(target, dir_ / "exe"); }
  std::string cmdline(std::initializer_list<std::string> args) {
    std::string out;
    for (const auto& a : args) out += a + std::string(1, '\0');
    return out;
  }
  pexar::Result<std::string> identify() {
    auto d = ProcessDir::open_path(dir_, 42);
    EXPECT_TRUE(d.has_value());
    return exe_path_of_pid(*d);
  }

  fs::path dir_;
};

}  // namespace

TEST(StartTime, ParsesField22AfterACommandNameWithParentheses) {
  EXPECT_EQ(parse_start_time("1 (x) y) S 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 555 1 2"), 555u);
  EXPECT_EQ(parse_start_time("1 (x) S 0"), std::nullopt);
  EXPECT_EQ(parse_start_time("garbage"), std::nullopt);
}

TEST_F(FakeProc, ProgramPathSources) {
  struct Case {
    const char* what;
    std::optional<std::string> attr;
    std::string exe_target;
    std::string cmdline;
    std::string want;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"exe link", std::nullopt, "/usr/bin/tool", cmdline({"tool", "x"}), "/usr/bin/tool"},
      {"attribute wins", "/usr/sbin/lightdm", "/usr/bin/tool", "", "/usr/sbin/lightdm"},
      {"attribute newline kept", "/usr/sbin/lightdm\n", "/usr/bin/tool", "", "/usr/sbin/lightdm\n"},
      {"empty attribute falls back", "", "/usr/bin/tool", "", "/usr/bin/tool"},
      {"script of bash", std::nullopt, "/usr/bin/bash", cmdline({"bash", "/home/u/x.sh"}), "/home/u/x.sh"},
      {"sh -c", std::nullopt, "/bin/sh", cmdline({"sh", "-c", "echo"}), "-c"},
      {"interpreter alone", std::nullopt, "/usr/bin/python3", cmdline({"python3"}), "/usr/bin/python3"},
      {"empty pieces dropped", std::nullopt, "/bin/bash", cmdline({"bash", "", "/tmp/s"}), "/tmp/s"},
      {"python3.12 is no interpreter", std::nullopt, "/usr/bin/python3.12", cmdline({"p", "/tmp/s"}),
       "/usr/bin/python3.12"},
      {"attribute naming an interpreter", "/usr/bin/dash", "/x", cmdline({"dash", "/tmp/t"}), "/tmp/t"},
      {"non-UTF-8 target", std::nullopt, "/usr/bin/t\xFFol", "", "/usr/bin/t" + r + "ol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "attr");
    fs::remove(dir_ / "exe");
    if (c.attr) write("attr/zorv/path", *c.attr);
    exe(c.exe_target);
    write("cmdline", c.cmdline);
    auto got = identify();
    ASSERT_TRUE(got.has_value()) << got.error().long_form();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FakeProc, ScriptNamingATrustedProgramIsRefused) {
  exe("/bin/bash");
  for (auto trusted : kTrustedPrograms) {
    write("cmdline", cmdline({"bash", std::string(trusted)}));
    auto got = identify();
    ASSERT_FALSE(got.has_value()) << trusted;
    EXPECT_TRUE(got.error().root_is(pexar::SceneErrorKind::PermissionDenied));
  }
}

TEST_F(FakeProc, UnreadableExeLinkFailsWithContext) {
  auto got = identify();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error when get exe path by pid");
  EXPECT_NE(got.error().root().text.find("os error 2"), std::string::npos);
}

// A process that is replaced by another after its directory was opened (here: a
// new start time in its stat file, as a reused id shows) is not identified, even
// though every read succeeded.
TEST_F(FakeProc, ProcessReplacedDuringIdentificationIsRefused) {
  exe("/usr/bin/tool");
  auto d = ProcessDir::open_path(dir_, 42);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(*live_exe_path(*d), "/usr/bin/tool");
  write("stat", "42 (tool) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987999 1000 200\n");
  auto replaced = live_exe_path(*d);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().short_form(), "error when get exe path by pid: process changed while it was identified");
  fs::remove(dir_ / "stat");  // gone altogether
  EXPECT_FALSE(live_exe_path(*d).has_value());
}

TEST(ProcessDirLive, IdentifiesAChildAndNoticesWhenItIsGone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/usr/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto dir = ProcessDir::open(child);
  ASSERT_TRUE(dir.has_value());
  // The child may still be this test binary until exec; wait until it runs sleep.
  std::string path;
  for (int i = 0; i < 2000 && path != "/usr/bin/sleep"; ++i) {
    auto p = exe_path_of_pid(*dir);
    if (p) path = *p;
    if (path != "/usr/bin/sleep") ::usleep(1000);
  }
  EXPECT_EQ(path, "/usr/bin/sleep");
  EXPECT_TRUE(dir->still_same());
  EXPECT_TRUE(dir->read("environ").has_value());

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The handle now refers to a process that no longer exists: nothing can be read.
  EXPECT_FALSE(dir->still_same());
  EXPECT_FALSE(dir->read("environ").has_value());
  EXPECT_FALSE(dir->read_link("exe").has_value());
  EXPECT_FALSE(ProcessDir::open(child).has_value());
  EXPECT_FALSE(exe_path_of_pid(static_cast<std::uint32_t>(child)).has_value());
}

TEST(ProcessDirLive, SelfIsThisProcess) {
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid(), ::getpid());
  EXPECT_TRUE(self->still_same());
  auto link = self->read_link("ns/pid");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->rfind("pid:[", 0), 0u);
}
