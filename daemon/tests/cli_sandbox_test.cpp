// The real pexar-scene-daemon binary, run inside the sandbox: exit statuses,
// silent exits, `config`, `merge` and `sync` against the product's fixed paths.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pexar/sandbox/testkit.hpp"

namespace sb = pexar::sandbox;
namespace stdfs = std::filesystem;

namespace {

// Scene fixtures are read from the source tree named by the build-time PEXAR_SOURCE_DIR. The
// trailing slash lets install_scene and the merge arguments append a file name directly.
const std::string kFixtures = PEXAR_SOURCE_DIR "/daemon/tests/fixtures/scenes/";
const std::string kConfig = "/etc/pexar-scene/config.json";
// The sync tests write "0" or "1\n" here. The journal then shows compileInitPolicy alone for "0",
// and compilePolicy followed by sendPolicy for "1\n".
const std::string kStatus = "/sys/kernel/security/zorv/status";
// The policy files are seeded with "old ..." text, so a regeneration shows as changed content.
// SyncCommand never creates the sm policy, which lets the tests check that a scene without a
// policy file is skipped.
const std::string kWybPolicy = "/etc/zorv/policy/wyb-defender.json.policy";
const std::string kGlobalPolicy = "/etc/zorv/policy/pexar-global.json.policy";
const std::string kSmPolicy = "/etc/zorv/policy/sm.json.policy";

// Runs the real binary with `args` after its path. It strips LD_PRELOAD, LD_LIBRARY_PATH and
// LD_AUDIT from the environment unless the test adds one itself.
// TamperedLoaderEnvironmentEndsSilently shows that any of these, even set empty, makes the binary
// exit silently, so an inherited one would hide every other test's result.
sb::RunResult daemon(std::vector<std::string> args, sb::RunOptions options = {}) {
  args.insert(args.begin(), PEXAR_DAEMON_BINARY);
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    bool set_by_test = false;
    // This is a prefix match on env_add entries: "LD_PRELOAD=" counts as setting LD_PRELOAD, so
    // that name is kept out of env_remove.
    for (const auto& a : options.env_add) set_by_test = set_by_test || a.rfind(name, 0) == 0;
    if (!set_by_test) options.env_remove.push_back(name);
  }
  return sb::run(args, options);
}

// Copies a fixture's bytes to `dest`. The fixture is expected to exist, since the optional is
// dereferenced unchecked.
void install_scene(const std::string& fixture, const std::string& dest) {
  sb::write_file(dest, *sb::read_file(kFixtures + fixture));
}

// Severity 3 (err) is the daemon's level 4.
std::vector<std::string> errors(sb::SyslogCatcher& catcher) {
  // Collects the message text of every caught line at severity 3, in order. The tests use this to
  // count error lines exactly.
  std::vector<std::string> out;
  for (const auto& l : catcher.lines())
    if (l.severity == 3) out.push_back(l.message);
  return out;
}

}  // namespace

// Each case sets one loader variable, including empty values and a nonexistent directory, and runs
// help, sync, config set, an unknown subcommand or no subcommand. Every run must exit 0 with
// nothing printed. The policy and config seeded just before must stay untouched, so any work done
// would show.
TEST(DaemonEntry, TamperedLoaderEnvironmentEndsSilently) {
  sb::write_file(kWybPolicy, "old");
  install_scene("wyb-defender.json", "/etc/pexar-scene/scene/wyb-defender.json");
  sb::write_file(kConfig, "{}");
  struct Case {
    std::string env;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"LD_PRELOAD=", {"--help"}},
      {"LD_PRELOAD=", {"sync", "all"}},
      {"LD_AUDIT=", {"config", "set", "--initialized", "true"}},
      {"LD_LIBRARY_PATH=/nonexistent", {"bogus"}},
      {"LD_LIBRARY_PATH=", {}},
  };
  for (const auto& c : cases) {
    auto r = daemon(c.args, {.env_add = {c.env}});
    EXPECT_EQ(r.status, 0) << c.env;
    EXPECT_EQ(r.out, "") << c.env;
    EXPECT_EQ(r.err, "") << c.env;
  }
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_EQ(sb::read_file(kWybPolicy), "old");
  EXPECT_EQ(sb::read_file(kConfig), "{}");
}

// For uid 1000, real subcommands exit 0 silently and change nothing. The parser still runs first,
// so `--help` prints and a malformed command line still gets status 2.
TEST(DaemonEntry, SubcommandsOfOtherUsersEndSilentlyButTheParserStillAnswers) {
  sb::write_file(kConfig, "{\"initialized\": true}");
  sb::write_file(kWybPolicy, "old");
  install_scene("wyb-defender.json", "/etc/pexar-scene/scene/wyb-defender.json");
  for (auto args : std::vector<std::vector<std::string>>{
           {"config", "get", "--initialized"}, {"config", "set", "--initialized", "false"},
           {"sync", "all"}, {"merge", "-b", "/x", "-a", "/y", "-o", "/tmp/out"}}) {
    auto r = daemon(args, {.uid = 1000});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out + r.err, "") << args[0];
  }
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_EQ(sb::read_file(kConfig), "{\"initialized\": true}");
  EXPECT_EQ(sb::read_file(kWybPolicy), "old");
  // This merge would have written /tmp/out had it run for this user.
  EXPECT_FALSE(stdfs::exists("/tmp/out"));

  auto help = daemon({"config", "--help"}, {.uid = 1000});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("获取设置"), std::string::npos);
  // `config get` with no flag is a parse error, and the parser reports it before the user check.
  EXPECT_EQ(daemon({"config", "get"}, {.uid = 1000}).status, 2);
}

TEST(DaemonEntry, ExitStatusesOfTheParser) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  };
  // `on_stdout` splits the cases: help goes to stdout with stderr empty, and parse errors go the
  // other way with status 2. Giving two get flags, or a non-boolean value to set, also counts as a
  // parse error.
  const Case cases[] = {
      {{"--help"}, 0, true},       {{"help"}, 0, true},   {{"sync", "-h"}, 0, true},
      {{"config"}, 2, false},      {{"sync"}, 2, false},  {{"bogus"}, 2, false},
      {{"config", "get", "--initialized", "--box-enabled"}, 2, false},
      {{"config", "set", "--initialized", "yes"}, 2, false},
  };
  for (const auto& c : cases) {
    auto r = daemon(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out.empty(), !c.on_stdout) << c.args[0];
    EXPECT_EQ(r.err.empty(), c.on_stdout) << c.args[0];
  }
  EXPECT_TRUE(sb::journal().empty());
}

TEST(DaemonEntry, ServiceModeReportsAFailedStartWithTheLongForm) {
  // The kernel refuses an ordinary user the namespace links of process 1.
  auto r = daemon({}, {.uid = 1000});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The error is printed in the chained long form: a headline, a blank line, then "Caused by:" and
  // the causes. The checks below look for the namespace cause and the errno text inside it.
  EXPECT_EQ(r.err.rfind("Error: failed to load namespace info\n\nCaused by:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("error when get system pid namespace"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST(ConfigCommand, GetOnEmptyPartialAndArrayFiles) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  struct Case {
    std::string file;
    std::string initialized, sync, box;
  };
  // Missing keys and null read as false. An array is read by position in the order version,
  // initialized, sync_pexar_utils, box_enabled. So [1, true, null, false] gives initialized true,
  // sync null (printed false) and box false.
  const Case cases[] = {
      {"{}", "false", "false", "false"},
      {"{\"box_enabled\": true, \"other\": {\"x\": [1]}}", "false", "false", "true"},
      {"{\"initialized\": null, \"sync_pexar_utils\": true}", "false", "true", "false"},
      {"[1, true, null, false]", "true", "false", "false"},
  };
  for (const auto& c : cases) {
    sb::write_file(kConfig, c.file);
    // The output is compared exactly, so the value is printed with no trailing newline.
    EXPECT_EQ(daemon({"config", "get", "--initialized"}).out, c.initialized) << c.file;
    EXPECT_EQ(daemon({"config", "get", "--sync-pexar-utils"}).out, c.sync) << c.file;
    auto box = daemon({"config", "get", "--box-enabled"});
    EXPECT_EQ(box.out, c.box) << c.file;
    EXPECT_EQ(box.status, 0);
    EXPECT_EQ(box.err, "");
  }
}

TEST(ConfigCommand, SetRewritesTheWholeFileKeepingWhatWasNotGiven) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  const std::string canonical_head = "{\n  \"version\": 2,\n";
  // Here the array form means version 2, initialized null, sync_pexar_utils true, box_enabled
  // null. A bare `config set` rewrites it as a two-space-indented object in that key order.
  sb::write_file(kConfig, "[2, null, true, null]");
  ASSERT_EQ(daemon({"config", "set"}).status, 0);
  EXPECT_EQ(sb::read_file(kConfig), canonical_head +
                                        "  \"initialized\": null,\n  \"sync_pexar_utils\": true,\n"
                                        "  \"box_enabled\": null\n}");
  // Only the given keys change. sync_pexar_utils keeps the true it had, and version stays 2.
  auto r = daemon({"config", "set", "--initialized", "true", "--box-enabled", "false"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sb::read_file(kConfig), canonical_head +
                                        "  \"initialized\": true,\n  \"sync_pexar_utils\": true,\n"
                                        "  \"box_enabled\": false\n}");
  // One setting given alone stores that value, each of the two.
  for (const std::string value : {"false", "true"}) {
    // Starting from `{}`, every key not given is written as null, version included.
    sb::write_file(kConfig, "{}");
    ASSERT_EQ(daemon({"config", "set", "--sync-pexar-utils", value}).status, 0);
    EXPECT_EQ(sb::read_file(kConfig), "{\n  \"version\": null,\n  \"initialized\": null,\n  \"sync_pexar_utils\": " +
                                          value + ",\n  \"box_enabled\": null\n}");
  }
}

TEST(ConfigCommand, FailuresAreReportedOnceLoggedOnceAndWriteNothing) {
  sb::SyslogCatcher syslog;
  // With no config file, get fails with status 1. The cause is printed once on stderr with the OS
  // error text.
  auto get = daemon({"config", "get", "--initialized"});
  EXPECT_EQ(get.status, 1);
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, "failed to load config from file: No such file or directory (os error 2)\n");
  auto set = daemon({"config", "set", "--initialized", "true"});
  EXPECT_EQ(set.status, 1);
  EXPECT_FALSE(stdfs::exists(kConfig)) << "config set never creates the file";

  // An integer where a boolean belongs makes the whole file unreadable for set. The file keeps its
  // old bytes.
  sb::write_file(kConfig, "{\"initialized\": 1}");
  auto bad = daemon({"config", "set", "--box-enabled", "true"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("falied to deserialize config data: invalid type: integer `1`", 0), 0u) << bad.err;
  EXPECT_EQ(sb::read_file(kConfig), "{\"initialized\": 1}");

  auto logged = errors(syslog);
  // There are three failures above and exactly three error lines, one per run. The first shows the
  // chain with its cause indented under "Caused by:".
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "failed to run command: failed to load config from file\n\nCaused by:\n"
                       "    No such file or directory (os error 2)");
  for (const auto& line : logged) EXPECT_EQ(line.rfind("failed to run command: ", 0), 0u);
}

TEST(ConfigCommand, SetRefusesASymbolicLinkAndKeepsItsTarget) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  sb::write_file("/etc/pexar-scene/real-config.json", "{\"box_enabled\": true}");
  stdfs::create_symlink("/etc/pexar-scene/real-config.json", kConfig);
  // Reading follows the link, but writing through it is refused with status 1. Both the link and
  // its target stay as they were.
  EXPECT_EQ(daemon({"config", "get", "--box-enabled"}).out, "true") << "reading follows the link";
  auto r = daemon({"config", "set", "--box-enabled", "false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "security check failed for config file: Security check failed: path is a "
                   "symlink: /etc/pexar-scene/config.json\n");
  EXPECT_TRUE(stdfs::is_symlink(kConfig));
  EXPECT_EQ(sb::read_file("/etc/pexar-scene/real-config.json"), "{\"box_enabled\": true}");
}

TEST(MergeCommand, TwoScenesIntoAThird) {
  sb::SyslogCatcher syslog;
  const std::string out = "/etc/pexar-scene/scene/merged.json";
  // The base and the added scene are merged into `out` under the scene directory.
  auto r = daemon({"merge", "-b", kFixtures + "merge-base.json", "-a", kFixtures + "merge-add.json",
                   "-o", out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  auto merged = nlohmann::json::parse(*sb::read_file(out));
  // Scene and priority come from the added file. Modules present only in the added file are not
  // taken. The exectl variable lists are combined, while a variable whose type differs keeps the
  // base value.
  EXPECT_EQ(merged["scene"], "added");
  EXPECT_EQ(merged["priority"], 7);
  EXPECT_EQ(merged["third_party"], true);
  EXPECT_TRUE(merged["modules"].contains("netctl"));
  EXPECT_FALSE(merged["modules"].contains("kmodctl")) << "modules only the added file has are not taken";
  const auto& exectl = merged["modules"]["exectl"];
  EXPECT_EQ(exectl["enabled"], true);
  EXPECT_EQ(exectl["interactive"], "authorize");
  EXPECT_EQ(exectl["addon"], "exec");
  EXPECT_EQ(exectl["variables"][0]["value"]["value"], nlohmann::json({"/a", "/b", "/c"}));
  EXPECT_EQ(exectl["variables"][1]["value"], "strict") << "a value of another kind is skipped";

  bool logged_run = false, logged_skip = false;
  for (const auto& l : syslog.lines()) {
    // The run is logged with the form "base + [\"add\"] => out". The type clash is logged as a
    // warning (severity 4) naming the path base.exectl.mode.
    logged_run = logged_run || l.message == "running merge command: " + kFixtures +
                                                "merge-base.json + [\"" + kFixtures +
                                                "merge-add.json\"] => " + out;
    logged_skip = logged_skip || (l.message == "skip merging variables differ in type at base.exectl.mode" &&
                                  l.severity == 4);
  }
  EXPECT_TRUE(logged_run);
  EXPECT_TRUE(logged_skip);
}

TEST(MergeCommand, NothingToAddAndBrokenInputsWriteNothing) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  const std::string out = "/etc/pexar-scene/scene/merged.json";
  // With no `-a`, there is nothing to add: the command exits 0 and writes no output, even though
  // the base path does not exist.
  auto none = daemon({"merge", "-b", "/nonexistent", "-o", out});
  EXPECT_EQ(none.status, 0);
  EXPECT_FALSE(stdfs::exists(out));

  auto missing = daemon({"merge", "-b", kFixtures + "merge-base.json", "-a", "/nonexistent", "-o", out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "failed to load to_add policy: No such file or directory (os error 2)\n");

  // `"scene": 1` fails deserialization. This file is tried first as the added scene and then as
  // the base.
  sb::write_file("/etc/pexar-scene/bad.json", "{\"scene\": 1}");
  auto bad = daemon({"merge", "-b", kFixtures + "merge-base.json", "-a", "/etc/pexar-scene/bad.json", "-o", out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("failed to load to_add policy: failed to deserialize policy: ", 0), 0u) << bad.err;

  // Only the base's error names its path. The added file's error does not.
  auto bad_base = daemon({"merge", "-b", "/etc/pexar-scene/bad.json", "-a", kFixtures + "merge-add.json", "-o", out});
  EXPECT_EQ(bad_base.status, 1);
  EXPECT_EQ(bad_base.err.rfind("failed to load base_on policy from /etc/pexar-scene/bad.json: "
                               "failed to deserialize policy: ", 0), 0u) << bad_base.err;
  // None of the failing merges above left an output file.
  EXPECT_FALSE(stdfs::exists(out));
}

// The output path is the administrator's choice: links are followed, devices and
// FIFOs written in place, regular and missing files replaced whole.
TEST(MergeCommand, OutputFollowsLinksWritesDevicesInPlaceAndRefusesDirectories) {
  sb::SyslogCatcher syslog;
  auto merge_to = [](const std::string& out) {
    return daemon({"merge", "-b", kFixtures + "merge-base.json", "-a", kFixtures + "merge-add.json", "-o", out});
  };
  // A directory of this test's own, so that what it counts is only what it made.
  char dir_template[] = "/tmp/merge-out.XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so `here` is the created directory.
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string here = dir_template, null = here + "/null", fifo_path = here + "/out.fifo";
  // A character device of the kind of /dev/null, made here so nothing of the host is at stake.
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  // Writing to a character device succeeds, and the node stays a device rather than being replaced
  // by a regular file.
  auto dev = merge_to(null);
  EXPECT_EQ(dev.status, 0) << dev.err;
  struct stat st {};
  ASSERT_EQ(::lstat(null.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays a device";

  // A FIFO: the reader gets the whole text; no temporary file appears beside it.
  ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0600), 0);
  std::string piped;
  // Opening a FIFO for writing blocks until a reader opens it. That is why the reader runs on its
  // own thread started before the merge, and is joined once the merge returns.
  std::thread reader([&] { piped = sb::read_file(fifo_path).value_or(""); });
  auto fifo = merge_to(fifo_path);
  reader.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  EXPECT_EQ(nlohmann::json::parse(piped)["scene"], "added");
  // Only the device and the FIFO remain, so the FIFO write left no temporary file beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(here), {}), 2) << "only the two nodes";

  // Links, also dangling and relative ones, lead to the file that is written.
  sb::write_file("/etc/pexar-scene/target.json", "old");
  // The relative target resolves against the link's own directory, to
  // /etc/pexar-scene/target.json. The dangling link's missing target gets created by the write.
  stdfs::create_symlink("target.json", "/etc/pexar-scene/link.json");
  stdfs::create_symlink("/etc/pexar-scene/new.json", "/etc/pexar-scene/dangling.json");
  stdfs::create_symlink(null, "/etc/pexar-scene/null-link");
  for (const char* out : {"/etc/pexar-scene/link.json", "/etc/pexar-scene/dangling.json",
                          "/etc/pexar-scene/null-link", "/etc/pexar-scene/fresh.json"}) {
    auto r = merge_to(out);
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    // Each output path is still the link or a plain file afterwards. The written content is
    // checked through the targets below.
    EXPECT_TRUE(stdfs::is_symlink(out) || stdfs::is_regular_file(out)) << out;
  }
  for (const char* written : {"/etc/pexar-scene/target.json", "/etc/pexar-scene/new.json", "/etc/pexar-scene/fresh.json"})
    EXPECT_EQ(nlohmann::json::parse(sb::read_file(written).value_or("null"))["scene"], "added") << written;

  // A directory as output fails with EISDIR (os error 21), and nothing is created inside it.
  stdfs::create_directory("/etc/pexar-scene/outdir");
  auto dir = merge_to("/etc/pexar-scene/outdir");
  EXPECT_EQ(dir.status, 1);
  EXPECT_EQ(dir.err, "failed to save merged policy: Is a directory (os error 21)\n");
  EXPECT_TRUE(stdfs::is_empty("/etc/pexar-scene/outdir"));
}

// A FIFO, a device or a huge file where the command line reads never holds it:
// a clear error (or, for `sync`, a skipped scene) instead of a hang.
TEST(OfflineCommands, OddInputFilesFailAtOnce) {
  sb::SyslogCatcher syslog;
  const std::string fifo = "/etc/pexar-scene/odd.fifo", big = "/etc/pexar-scene/big.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sb::write_file(big, "");
  // truncate makes a 200 MiB sparse file, so the size check trips without writing any data.
  ASSERT_EQ(::truncate(big.c_str(), off_t{200} << 20), 0) << "sparse: larger than any cap, costs nothing";
  const std::string wyb_scene = "/etc/pexar-scene/scene/wyb-defender.json";
  struct Odd {
    std::string path, error;
  };
  // FIFOs and devices are refused as "not a regular file". The big file is refused with EFBIG (os
  // error 27).
  const Odd odds[] = {{fifo, "not a regular file"},
                      {"/dev/zero", "not a regular file"},
                      {big, "File too large (os error 27)"}};
  // Run under a limit: a reader that hangs is killed and shows as status 137.
  // Generous: a sanitizer build on a loaded machine takes seconds to start.
  auto limited = [](std::vector<std::string> args) {
    // timeout sends SIGKILL after 120 seconds, so a hung read shows as status 137 (128 + 9) rather
    // than blocking the suite.
    args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", "120", PEXAR_DAEMON_BINARY});
    // The loader variables are removed unconditionally here, because these runs never set them.
    return sb::run(args, {.env_remove = {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}});
  };
  for (const auto& odd : odds) {
    stdfs::remove(kConfig);
    // The config path is a link to the odd file, so `config get` must check what the link leads
    // to.
    stdfs::create_symlink(odd.path, kConfig);
    auto config = limited({"config", "get", "--box-enabled"});
    EXPECT_EQ(config.status, 1) << odd.path;
    EXPECT_EQ(config.err, "failed to load config from file: " + odd.error + "\n") << odd.path;

    auto base = limited({"merge", "-b", odd.path, "-a", kFixtures + "merge-add.json", "-o", "/tmp/m.json"});
    EXPECT_EQ(base.status, 1) << odd.path;
    // A bad base gives the bare cause with no prefix, unlike the added file's "failed to load
    // to_add policy: ".
    EXPECT_EQ(base.err, odd.error + "\n") << odd.path;
    auto add = limited({"merge", "-b", kFixtures + "merge-base.json", "-a", odd.path, "-o", "/tmp/m.json"});
    EXPECT_EQ(add.status, 1) << odd.path;
    EXPECT_EQ(add.err, "failed to load to_add policy: " + odd.error + "\n") << odd.path;
    EXPECT_FALSE(stdfs::exists("/tmp/m.json"));

    // `sync all` never fails: the odd scene is skipped and its old policy stays.
    stdfs::remove(wyb_scene);
    // The wyb scene becomes a link to the odd file. `sync all` must skip it, exit 0, and leave the
    // old policy bytes in place.
    stdfs::create_symlink(odd.path, wyb_scene);
    sb::write_file(kWybPolicy, "old wyb");
    auto sync = limited({"sync", "all"});
    EXPECT_EQ(sync.status, 0) << odd.path << ": " << sync.err;
    EXPECT_EQ(sb::read_file(kWybPolicy), "old wyb") << odd.path;
  }
}

class SyncCommand : public ::testing::Test {
 protected:
  // Two scenes are installed with old policies, and sm has neither scene nor policy. The config is
  // `{}`.
  void SetUp() override {
    install_scene("wyb-defender.json", "/etc/pexar-scene/scene/wyb-defender.json");
    install_scene("pexar-global.json", "/etc/pexar-scene/scene/pexar-global.json");
    sb::write_file(kConfig, "{}");
    sb::write_file(kWybPolicy, "old wyb");
    sb::write_file(kGlobalPolicy, "old global");
  }
};

TEST_F(SyncCommand, AllRegeneratesTheExistingPolicyFilesAndCompilesOnce) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  struct Case {
    std::string status;
    std::vector<std::string> calls;
  };
  // Per run, status "0" gives one compileInitPolicy call and "1\n" gives compilePolicy then
  // sendPolicy. Both policies are handled within that single compile.
  const Case cases[] = {
      {"0", {"libzorvinterpreter compileInitPolicy"}},
      {"1\n", {"libzorvinterpreter compilePolicy", "libzorvinterpreter sendPolicy"}},
  };
  for (const auto& c : cases) {
    sb::write_file(kStatus, c.status);
    sb::clear_journal();
    sb::write_file(kWybPolicy, "old wyb");
    for (auto args : std::vector<std::vector<std::string>>{{"sync", "all"}, {"sync", "-a"}}) {
      auto r = daemon(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out + r.err, "");
    }
    // Both spellings ran, so the expected journal is the case's calls twice. For "1\n" that is
    // compilePolicy, sendPolicy, compilePolicy, sendPolicy.
    auto calls = c.calls;
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    EXPECT_EQ(sb::journal(), calls) << "status " << c.status;
  }
  auto wyb = *sb::read_file(kWybPolicy);
  EXPECT_NE(wyb.find("wyb_defender"), std::string::npos) << wyb;
  EXPECT_NE(wyb.find("/usr/bin/nc"), std::string::npos) << wyb;
  EXPECT_NE(sb::read_file(kGlobalPolicy)->find("usb_storage"), std::string::npos);
  EXPECT_FALSE(stdfs::exists(kSmPolicy)) << "a scene without a policy file is skipped";
  // What the compile saw is what the send loaded.
  EXPECT_NE(sb::read_file("/run/zorv-standin/state/interpreter.loaded")->find("/usr/bin/nc"),
            std::string::npos);
}

TEST_F(SyncCommand, AllWithoutPolicyFilesCompilesNothing) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  // With neither policy file present, sync regenerates nothing. It calls no library and creates no
  // policy file.
  stdfs::remove(kWybPolicy);
  stdfs::remove(kGlobalPolicy);
  EXPECT_EQ(daemon({"sync", "all"}).status, 0);
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_FALSE(stdfs::exists(kWybPolicy));
}

TEST_F(SyncCommand, ABrokenSceneKeepsItsOldPolicyAndIsLogged) {
  sb::SyslogCatcher syslog;
  // The broken sm scene keeps its old policy while the other two are regenerated. With no status
  // file written here, the journal shows the compileInitPolicy path once.
  sb::write_file("/etc/pexar-scene/scene/sm.json", "{broken");
  sb::write_file(kSmPolicy, "old sm");
  auto r = daemon({"sync", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sb::read_file(kSmPolicy), "old sm");
  EXPECT_NE(sb::read_file(kWybPolicy), "old wyb");
  EXPECT_NE(sb::read_file(kGlobalPolicy), "old global");
  EXPECT_EQ(sb::journal(), std::vector<std::string>{"libzorvinterpreter compileInitPolicy"});
  auto logged = errors(syslog);
  // The broken scene produces exactly one error line, naming the policy, the scene and an io
  // error.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("failed to regenerate policy /etc/zorv/policy/sm.json.policy from "
                            "/etc/pexar-scene/scene/sm.json: io error",
                            0),
            0u)
      << logged[0];
}

TEST_F(SyncCommand, PathRegeneratesOnlyThatPolicy) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  // Status "1" selects compilePolicy followed by sendPolicy for the one policy given.
  sb::write_file(kStatus, "1");
  for (auto args : std::vector<std::vector<std::string>>{{"sync", "path", kGlobalPolicy},
                                                         {"sync", "-p", kGlobalPolicy}}) {
    sb::write_file(kGlobalPolicy, "old global");
    sb::clear_journal();
    auto r = daemon(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_NE(sb::read_file(kGlobalPolicy)->find("usb_storage"), std::string::npos);
    // Only the named policy is rewritten, and wyb keeps its old text.
    EXPECT_EQ(sb::read_file(kWybPolicy), "old wyb");
    EXPECT_EQ(sb::journal(), (std::vector<std::string>{"libzorvinterpreter compilePolicy",
                                                       "libzorvinterpreter sendPolicy"}));
  }
}

TEST_F(SyncCommand, PathThatIsNoPolicyFile) {
  sb::SyslogCatcher syslog;  // log lines must not fall back to standard error
  // The paths are matched as text: a doubled slash, a relative name and a trailing slash are all
  // rejected, as are a policy whose scene is absent (sm) and an unrelated file. Each prints one
  // line on stdout and exits 0.
  for (const std::string& path : {kSmPolicy, std::string("/etc/zorv/policy//pexar-global.json.policy"),
                                  std::string("pexar-global.json.policy"), kGlobalPolicy + "/",
                                  std::string("/etc/passwd")}) {
    auto r = daemon({"sync", "path", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "not policy file:" + path + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(sb::journal().empty());
  EXPECT_EQ(sb::read_file(kGlobalPolicy), "old global");
}

TEST_F(SyncCommand, AScriptedInterpreterFailureIsLoggedAuditedAndStillExitsZero) {
  sb::SyslogCatcher syslog;
  sb::write_file(kStatus, "1\n");
  sb::script_result("compilePolicy", {-1});
  auto r = daemon({"sync", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(sb::journal(), (std::vector<std::string>{
                               "libzorvinterpreter compilePolicy",
                               "libpexar_log pexar_log_v2_for_scene 3 Compile zorv\\spolicy "
                               "compile\\spolicy\\sfaile"}));
  EXPECT_EQ(errors(syslog), std::vector<std::string>{"compile policy ret:-1"});
}
