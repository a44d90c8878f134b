/*
 * Checks process identification against two sources. FakeProc builds a directory laid out like
 * /proc/<pid> (pid 42), while the live tests use a forked child or the test process itself.
 * Covered are stat parsing, exe-path and script resolution, close-on-exec detection from fdinfo or
 * the fd link, and refusal once a pid's start time changes. Also covered are socket listing and
 * peers, mapped files and the system-library check, status parsing, pidfds and epoll watch
 * queries. Each fixture test gets a fresh temporary directory from SetUp, and TearDown removes it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pexar/proc/identity.hpp"
#include "pexar/proc/unix_sockets.hpp"

namespace fs = std::filesystem;
using namespace pexar::proc;

namespace {

// A hand-made directory laid out like /proc/<pid>.
class FakeProc : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl names the created directory afterwards.
  void SetUp() override {
    char tmpl[] = "/tmp/pexar-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The command name "(a) b)" itself holds ") ". Counting from the last ")" makes field 22 equal
    // to 987654, the start time the replacement test later changes.
    write("stat", "42 (a) b) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 1000 200\n");
  }
  // remove_all also clears the symlinks and the attr, fd and fdinfo trees that tests add.
  void TearDown() override { fs::remove_all(dir_); }

  // Parent directories are created so that nested names such as "attr/zorv/path" or "fdinfo/5"
  // work. Binary mode keeps NUL bytes and newlines exactly.
  void write(const std::string& name, const std::string& content) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }
  // The target need not exist, because create_symlink stores only the link text.
  void exe(const std::string& target) { fs::create_symlink(target, dir_ / "exe"); }
  // Ends each argument with a NUL, as /proc/<pid>/cmdline does: {"tool", "x"} gives "tool\0x\0", 7
  // bytes.
  std::string cmdline(std::initializer_list<std::string> args) {
    std::string out;
    for (const auto& a : args) out += a + std::string(1, '\0');
    return out;
  }
  // Opens the fake directory as pid 42, the pid in its stat line. EXPECT is used rather than
  // ASSERT because gtest ASSERT macros only work in functions returning void.
  pexar::Result<std::string> identify() {
    auto d = ProcessDir::open_path(dir_, 42);
    EXPECT_TRUE(d.has_value());
    return exe_path_of_pid(*d);
  }

  // Root of the fake process directory, set by SetUp.
  fs::path dir_;
};

}  // namespace

// In the first string the name is "(x) y)", followed by S and eighteen zeros (fields 4 to 21), so
// 555 is field 22. The second string ends long before field 22, and the third has no parenthesised
// name.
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
  // The cases pin down the expected sources. A non-empty attr/zorv/path beats the exe link, kept
  // byte for byte including a trailing newline. An empty attribute falls back to the link. For
  // bash, sh, python3 and dash, the first non-empty argument after argv[0] is reported, even "-c";
  // with no such argument the interpreter itself is reported. python3.12 is not matched as an
  // interpreter. A byte that is not UTF-8 becomes U+FFFD.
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
  // Each case deletes the previous attribute and exe link and rewrites cmdline, so nothing carries
  // over from the case before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "attr");
    fs::remove(dir_ / "exe");
    if (c.attr) write("attr/zorv/path", *c.attr);
    exe(c.exe_target);
    write("cmdline", c.cmdline);
    auto got = identify();
    // long_form is printed so a failing case shows the whole error chain.
    ASSERT_TRUE(got.has_value()) << got.error().long_form();
    EXPECT_EQ(*got, c.want);
  }
}

// A bash process whose script argument equals any entry of kTrustedPrograms must fail with
// PermissionDenied instead of reporting that program's path.
TEST_F(FakeProc, ScriptNamingATrustedProgramIsRefused) {
  exe("/bin/bash");
  for (auto trusted : kTrustedPrograms) {
    write("cmdline", cmdline({"bash", std::string(trusted)}));
    auto got = identify();
    ASSERT_FALSE(got.has_value()) << trusted;
    EXPECT_TRUE(got.error().root_is(pexar::SceneErrorKind::PermissionDenied));
  }
}

// program_identity reports the interpreter and its script as separate fields, so python3 running
// /usr/bin/tool does not come out as /usr/bin/tool.
TEST_F(FakeProc, AnInterpretersScriptIsKeptApartFromItsProgram) {
  exe("/usr/bin/python3");
  write("cmdline", cmdline({"python3", "/usr/bin/tool"}));
  auto d = ProcessDir::open_path(dir_, 42);
  ASSERT_TRUE(d.has_value());
  auto id = program_identity(*d);
  ASSERT_TRUE(id.has_value()) << id.error().long_form();
  EXPECT_EQ(id->program, "/usr/bin/python3");
  EXPECT_EQ(id->script, "/usr/bin/tool");
}

// No exe link was created, so reading it fails with ENOENT. The outer error carries the context
// message, and its root keeps the OS text with code 2.
TEST_F(FakeProc, UnreadableExeLinkFailsWithContext) {
  auto got = identify();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "error when get exe path by pid");
  EXPECT_NE(got.error().root().text.find("os error 2"), std::string::npos);
}

// Whether a descriptor counts as the socket seen earlier, held close-on-exec:
// from the flags and inode of its fdinfo, or, on a kernel whose fdinfo names no
// inode, from its link.
TEST_F(FakeProc, CloseOnExecFromTheFdinfoOrElseTheLink) {
  struct Case {
    const char* fdinfo;
    const char* link;  // nullptr: none
    bool counted;
  };
  // Flags are octal. 02004002 has the 02000000 bit that 02 lacks, which separates held
  // close-on-exec from kept across an exec. A well-formed ino line decides on its own, even when
  // the link agrees. Without ino, or with a malformed one, the link "socket:[N]" is compared; with
  // no link either, the descriptor is not counted. A missing flags line never counts.
  const Case cases[] = {
      {"pos:\t0\nflags:\t02004002\nmnt_id:\t10\nino:\t777\n", nullptr, true},
      {"pos:\t0\nflags:\t02004002\nmnt_id:\t10\nino:\t778\n", "socket:[777]", false},  // the inode decides
      {"pos:\t0\nflags:\t02\nmnt_id:\t10\nino:\t777\n", "socket:[777]", false},        // kept across an exec
      {"pos:\t0\nflags:\t02004002\nmnt_id:\t10\n", "socket:[777]", true},
      {"pos:\t0\nflags:\t02004002\nmnt_id:\t10\n", "socket:[778]", false},
      {"pos:\t0\nflags:\t02004002\nmnt_id:\t10\n", nullptr, false},
      {"pos:\t0\nflags:\t02004002\nino:\t7x7\n", "socket:[777]", true},  // a malformed inode: the link
      {"pos:\t0\nmnt_id:\t10\nino:\t777\n", "socket:[777]", false},      // no flags
  };
  for (const Case& c : cases) {
    // fd is emptied and recreated so a link from the previous case cannot linger; fdinfo/5 is
    // simply overwritten.
    fs::remove_all(dir_ / "fd");
    write("fdinfo/5", c.fdinfo);
    fs::create_directories(dir_ / "fd");
    if (c.link) fs::create_symlink(c.link, dir_ / "fd" / "5");
    auto d = ProcessDir::open_path(dir_, 42);
    ASSERT_TRUE(d.has_value());
    // Asks whether descriptor 5 is held close-on-exec and still holds inode 777.
    EXPECT_EQ(d->close_on_exec(5, 777), c.counted) << c.fdinfo << " " << (c.link ? c.link : "-");
  }
}

// A process that is replaced by another after its directory was opened (here: a
// new start time in its stat file, as a reused id shows) is not identified, even
// though every read succeeded.
TEST_F(FakeProc, ProcessReplacedDuringIdentificationIsRefused) {
  exe("/usr/bin/tool");
  auto d = ProcessDir::open_path(dir_, 42);
  ASSERT_TRUE(d.has_value());
  // Succeeds while stat still shows the start time 987654 written by SetUp.
  ASSERT_EQ(*live_exe_path(*d), "/usr/bin/tool");
  // Same pid 42 but start time 987999, as a reused id would show.
  write("stat", "42 (tool) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987999 1000 200\n");
  auto replaced = live_exe_path(*d);
  ASSERT_FALSE(replaced.has_value());
  // short_form joins the context and the cause with ": ".
  EXPECT_EQ(replaced.error().short_form(), "error when get exe path by pid: process changed while it was identified");
  fs::remove(dir_ / "stat");  // gone altogether
  EXPECT_FALSE(live_exe_path(*d).has_value());
}

// The child execs sleep. _exit(127) covers a failed exec without running this process's exit
// handlers in the child.
TEST(ProcessDirLive, IdentifiesAChildAndNoticesWhenItIsGone) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/usr/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Opened straight after fork, so the handle is bound to the child before it has exec'd.
  auto dir = ProcessDir::open(child);
  ASSERT_TRUE(dir.has_value());
  // The child may still be this test binary until exec; wait until it runs sleep.
  std::string path;
  // Polls up to 2000 times with 1 ms pauses, about two seconds, until the exe link names sleep.
  for (int i = 0; i < 2000 && path != "/usr/bin/sleep"; ++i) {
    auto p = exe_path_of_pid(*dir);
    if (p) path = *p;
    if (path != "/usr/bin/sleep") ::usleep(1000);
  }
  EXPECT_EQ(path, "/usr/bin/sleep");
  EXPECT_TRUE(dir->still_same());
  EXPECT_TRUE(dir->alive());
  EXPECT_TRUE(dir->read("environ").has_value());

  ::kill(child, SIGKILL);
  // Ended but not reaped: its pid is not given to another process yet.
  siginfo_t info{};
  // WNOWAIT leaves the killed child unreaped, so its pid stays reserved and alive() is still
  // expected to be true.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(dir->alive());
  ::waitpid(child, nullptr, 0);
  // The handle now refers to a process that no longer exists: nothing can be read.
  EXPECT_FALSE(dir->alive());
  // After waitpid reaps the child, every read through the old handle fails, and so does opening
  // the pid afresh.
  EXPECT_FALSE(dir->still_same());
  EXPECT_FALSE(dir->read("environ").has_value());
  EXPECT_FALSE(dir->read_link("exe").has_value());
  EXPECT_FALSE(ProcessDir::open(child).has_value());
  EXPECT_FALSE(exe_path_of_pid(static_cast<std::uint32_t>(child)).has_value());
}

// The ns/pid link text starts with "pid:[", the format of namespace links.
TEST(ProcessDirLive, SelfIsThisProcess) {
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->pid(), ::getpid());
  EXPECT_TRUE(self->still_same());
  auto link = self->read_link("ns/pid");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->rfind("pid:[", 0), 0u);
}

namespace {

// Returns the inode fstat reports. EXPECT is used since ASSERT cannot appear in a function
// returning a value.
std::uint64_t inode_of(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

}  // namespace

TEST(ProcessDirLive, SocketsWithTheirCloseOnExecFlagAndTheirPeers) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Clearing FD_CLOEXEC on one end gives one descriptor of each kind.
  ASSERT_EQ(::fcntl(pair[1], F_SETFD, 0), 0);  // as if inherited across an exec
  const std::uint64_t a = inode_of(pair[0]), b = inode_of(pair[1]);

  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto held = self->sockets();
  ASSERT_TRUE(held.has_value()) << held.error().long_form();
  auto find = [&](std::uint64_t inode) -> std::optional<HeldSocket> {
    for (const auto& s : *held)
      if (s.inode == inode) return s;
    return std::nullopt;
  };
  // HeldSocket pairs an inode with the descriptor number that holds it.
  EXPECT_EQ(find(a), (HeldSocket{a, pair[0]}));
  EXPECT_EQ(find(b), (HeldSocket{b, pair[1]}));
  // close_on_exec(fd, inode) is true only when that descriptor holds that inode and has the flag
  // set.
  EXPECT_TRUE(self->close_on_exec(pair[0], a));
  EXPECT_FALSE(self->close_on_exec(pair[1], b));
  // A descriptor that is no longer the socket seen earlier does not count.
  EXPECT_FALSE(self->close_on_exec(pair[0], b));

  auto diag = UnixSocketDiag::open();
  ASSERT_TRUE(diag.has_value()) << diag.error().long_form();
  // peer_of answers with the inode at the other end, so each end names the other.
  EXPECT_EQ(diag->peer_of(a).value(), std::optional<std::uint64_t>(b));
  EXPECT_EQ(diag->peer_of(b).value(), std::optional<std::uint64_t>(a));
  // An unconnected socket has no peer; a gone socket is no error.
  int lone = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(diag->peer_of(inode_of(lone)).value(), std::nullopt);
  ::close(pair[0]);
  // Once pair[0] is closed, socket a is gone, and the answer is an empty optional rather than an
  // error.
  EXPECT_EQ(diag->peer_of(a).value(), std::nullopt);
  ::close(pair[1]);
  ::close(lone);
}

TEST(ProcessDirLive, ThisTestMapsOnlyItsOwnProgramAndSystemLibraries) {
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto maps = self->mapped_files();
  ASSERT_TRUE(maps.has_value()) << maps.error().long_form();
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> executable;
  for (const auto& m : *maps) {
    // No pseudo mappings such as [heap] or [stack] are listed; front() relies on every path being
    // non-empty.
    EXPECT_NE(m.path.front(), '[') << m.path;
    if (m.executable) executable.push_back(m.path);
  }
  // The test binary itself, read from /proc/self/exe, must be among the executable mappings, and
  // so must a libc.
  EXPECT_NE(std::find(executable.begin(), executable.end(), exe), executable.end());
  EXPECT_TRUE(std::any_of(executable.begin(), executable.end(),
                          [](const std::string& m) { return m.find("libc.so") != std::string::npos; }));
  // Nothing this test maps executable is foreign: its own program and system libraries.
  EXPECT_TRUE(std::all_of(executable.begin(), executable.end(),
                          [&](const std::string& m) { return m == exe || in_system_library_dir(m); }));
}

TEST(ProcessDirLive, AnObjectMappedOnlyReadableIsStillSeenAsOne) {
  // A copy of this program mapped without execute permission (as a library whose
  // code pages were unmapped leaves its other segments), and a file that is no
  // object, also mapped.
  const std::string object = "/tmp/pexar-proc-object", plain = "/tmp/pexar-proc-plain";
  // A byte copy of this program's ELF file, written to a fixed path in /tmp.
  fs::copy_file("/proc/self/exe", object, fs::copy_options::overwrite_existing);
  std::ofstream(plain) << "not an object, long enough to map";
  void* views[2] = {};
  const std::string files[2] = {object, plain};
  for (int i = 0; i < 2; ++i) {
    int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The mapping stays valid after the descriptor is closed; only 16 bytes are mapped, readable
    // and not executable.
    views[i] = ::mmap(nullptr, 16, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(views[i], MAP_FAILED);
  }
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto maps = self->mapped_files();
  ASSERT_TRUE(maps.has_value()) << maps.error().long_form();
  auto find = [&](const std::string& path) {
    return std::find_if(maps->begin(), maps->end(), [&](const MappedFile& m) { return m.path == path; });
  };
  for (const auto& [path, is_object] : {std::pair{object, true}, std::pair{plain, false}}) {
    auto it = find(path);
    ASSERT_NE(it, maps->end()) << path;
    EXPECT_FALSE(it->executable) << path;
    // maps_elf_object tells the copy of the program (true) from the text file (false), although
    // neither mapping is executable.
    EXPECT_EQ(self->maps_elf_object(*it).value(), is_object) << path;
  }
  for (void* v : views) ::munmap(v, 16);
  ::unlink(object.c_str());
  ::unlink(plain.c_str());
}

TEST(ProcessStatus, EffectiveUserId) {
  // The effective uid is the second number on the Uid line: "1000 0 0 0" gives 0 and "0 600 0 0"
  // gives 600. A Uid line with one number, or no Uid line at all, gives nothing.
  EXPECT_EQ(parse_effective_uid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n"), std::optional<std::uint32_t>(0));
  EXPECT_EQ(parse_effective_uid("Uid:\t0\t600\t0\t0\n"), std::optional<std::uint32_t>(600));
  EXPECT_EQ(parse_effective_uid("Uid:\t0\n"), std::nullopt);
  EXPECT_EQ(parse_effective_uid("Gid:\t0\t0\t0\t0\n"), std::nullopt);
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->effective_uid().value(), ::geteuid());
}

// ProcessStatus holds state, TracerPid, Seccomp mode and effective uid, in that order. Seccomp 3,
// a non-numeric TracerPid or an empty State makes the whole parse fail.
TEST(ProcessStatus, StateTracerSeccompAndUser) {
  const std::string tail = "Uid:\t1000\t1000\t1000\t1000\n";
  struct Case {
    std::string text;
    std::optional<ProcessStatus> parsed;
  };
  const Case cases[] = {
      {"Name:\tbox\nState:\tS (sleeping)\nTracerPid:\t0\n" + tail + "NoNewPrivs:\t0\nSeccomp:\t0\n",
       ProcessStatus{'S', 0, 0, 1000}},
      {"State:\tT (stopped)\nTracerPid:\t0\n" + tail + "Seccomp:\t2\nSeccomp_filters:\t1\n",
       ProcessStatus{'T', 0, 2, 1000}},
      {"State:\tt (tracing stop)\nTracerPid:\t4242\n" + tail + "Seccomp:\t0\n", ProcessStatus{'t', 4242, 0, 1000}},
      // "Seccomp_filters:" is not "Seccomp:"; a line missing or malformed gives nothing.
      {"State:\tR (running)\nTracerPid:\t0\n" + tail + "Seccomp_filters:\t1\n", std::nullopt},
      {"State:\tR (running)\nTracerPid:\tx\n" + tail + "Seccomp:\t0\n", std::nullopt},
      {"State:\tR (running)\nTracerPid:\t0\n" + tail + "Seccomp:\t3\n", std::nullopt},
      {"State:\t\nTracerPid:\t0\n" + tail + "Seccomp:\t0\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_process_status(c.text), c.parsed);
  }
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  auto status = self->status();
  ASSERT_TRUE(status.has_value());
  // The process is running while it reads its own status, so the state is 'R'.
  EXPECT_EQ(status->state, 'R');  // reading its own status, it runs
  EXPECT_EQ(status->effective_uid, ::geteuid());
}

// Directories are matched by whole path components. /usr/lib64x and /usr/libexec do not match
// despite the shared prefix, and neither does a path through "..", a relative path, or the bare
// directory /usr/lib. A " (deleted)" suffix is accepted only on a path that is otherwise in a
// system directory.
TEST(ForeignCode, SystemLibraryDirectoriesByWholeComponents) {
  struct Case {
    const char* path;
    bool system;
  };
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      {"/lib64/ld-linux-x86-64.so.2", true},
      {"/lib/x86_64-linux-gnu/libm.so.6", true},
      {"/usr/lib64/libz.so", true},
      {"/usr/lib/x86_64-linux-gnu/libc.so.6 (deleted)", true},  // replaced by an update, still root's
      {"/usr/lib", false},
      {"/usr/lib64x/a.so", false},
      {"/usr/libexec/tool", false},
      {"/usr/local/lib/a.so", false},
      {"/usr/lib/../../tmp/x.so", false},
      {"/tmp/x.so", false},
      {"/memfd:x (deleted)", false},
      {"usr/lib/a.so", false},
      {"/usr/lib/a.so", true},
      {"/home/u/hide.so", false},
      {"/tmp/x (deleted)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_system_library_dir(c.path), c.system) << c.path;
}

TEST(ProcessHandle, NamesItsProcessUntilItExits) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // pidfd_open is called through syscall directly. The child waits in pause() until it is killed.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  // While the child runs, the pidfd names its pid. After it is reaped, it is neither running nor
  // names any pid.
  EXPECT_EQ(pidfd_process_id(pidfd), std::optional<long>(child));
  EXPECT_TRUE(pidfd_running(pidfd));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(pidfd_running(pidfd));
  EXPECT_EQ(pidfd_process_id(pidfd), std::nullopt);
  ::close(pidfd);
}

// What an epoll instance watches, asked of the kernel for one descriptor: the
// file watched under that number must be the one the number holds now.
TEST(ProcessDirLive, AnEpollInstanceNamesTheFilesItWatches) {
  auto self = ProcessDir::self();
  ASSERT_TRUE(self.has_value());
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const int poll = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(poll, 0);
  epoll_event in{};
  in.events = EPOLLIN;
  ASSERT_EQ(::epoll_ctl(poll, EPOLL_CTL_ADD, pair[0], &in), 0);

  // watches(epoll fd, fd) returns 1 when watched, 0 when not, or a negative errno.
  EXPECT_EQ(self->watches(poll, pair[0]), 1);
  EXPECT_EQ(self->watches(poll, pair[1]), 0);
  // Watched once it is added.
  ASSERT_EQ(::epoll_ctl(poll, EPOLL_CTL_ADD, pair[1], &in), 0);
  EXPECT_EQ(self->watches(poll, pair[1]), 1);
  // The instance's fdinfo, read whole, names both by inode and by the device
  // of their file system, as stat() gives them.
  struct stat first {}, second {};
  ASSERT_EQ(::fstat(pair[0], &first), 0);
  ASSERT_EQ(::fstat(pair[1], &second), 0);
  // Each entry is an inode with its file system's device. The order is not fixed, so both lists
  // are sorted by inode before comparing.
  auto files = self->polled_files(poll);
  ASSERT_TRUE(files.has_value()) << files.error().long_form();
  using File = ProcessDir::PolledFile;
  std::vector<File> sorted = *files;
  const auto by_inode = [](const File& a, const File& b) { return a.inode < b.inode; };
  std::sort(sorted.begin(), sorted.end(), by_inode);
  std::vector<File> expected{{first.st_ino, first.st_dev}, {second.st_ino, second.st_dev}};
  std::sort(expected.begin(), expected.end(), by_inode);
  EXPECT_EQ(sorted, expected);
  // A socket is not an epoll instance, so asking for its polled files fails.
  EXPECT_FALSE(self->polled_files(pair[0]).has_value());
  // A pipe, whose file system is another: its own device.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ASSERT_EQ(::epoll_ctl(poll, EPOLL_CTL_ADD, ends[0], &in), 0);
  struct stat piped {};
  ASSERT_EQ(::fstat(ends[0], &piped), 0);
  // The pipe lives on another file system, so only inode and device together identify it.
  ASSERT_NE(piped.st_dev, first.st_dev);
  files = self->polled_files(poll);
  ASSERT_TRUE(files.has_value()) << files.error().long_form();
  EXPECT_NE(std::find(files->begin(), files->end(), File{piped.st_ino, piped.st_dev}), files->end());
  // The watched file kept elsewhere, its number given another file: that one
  // is not watched.
  const int kept = ::dup(pair[0]);
  const int stranger = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(kept, 0);
  ASSERT_GE(stranger, 0);
  ASSERT_EQ(::dup3(stranger, pair[0], O_CLOEXEC), pair[0]);
  EXPECT_EQ(self->watches(poll, pair[0]), 0);
  // A number that holds no epoll instance, or nothing, is an error, not an
  // answer.
  EXPECT_EQ(self->watches(pair[1], pair[1]), -EINVAL);
  EXPECT_EQ(self->watches(poll, 100000), -EBADF);

  for (int fd : {ends[0], ends[1]}) ::close(fd);
  for (int fd : {pair[0], pair[1], poll, kept, stranger}) ::close(fd);
}
