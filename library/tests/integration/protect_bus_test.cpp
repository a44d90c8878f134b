// The execution-control, kernel-module and check-point exports, called from a C
// program that links the built library, against the real daemon and the platform
// stand-ins on a private system bus in the sandbox.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

#include "elf_builder.hpp"
#include "family_files.hpp"

namespace {

namespace fs = std::filesystem;
namespace sb = pexar::sandbox;
namespace elf = pexar::kmodctl::testing;

// The program every test runs, once per export call; PEXAR_PROTECT_CALL is supplied at build time,
// and out() puts it in argv[0].
const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_PROTECT_CALL;
// The default scene: rewrite_scene edits it, and the tests compare it before and after a call to
// see whether the call saved anything.
const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kAuditLog = "/run/zorv-standin/state/audit.log";
// The verification strategy's state: after exectl_set_strategy 1 it holds "1", after 0 it is
// empty, and the temporary strategy never writes it.
const std::string kStateFile = "/etc/vdexectl/.control";

// An unreadable file gives "<missing>" rather than "", so an expected empty file (as kStateFile
// after strategy 0) cannot pass by accident.
std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

// The scene file with one text replaced.
void rewrite_scene(const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced, and `from` must be present: with npos as position
  // std::string::replace throws std::out_of_range.
  std::string scene = file(kScene);
  scene.replace(scene.find(from), from.size(), to);
  sb::write_file(kScene, scene);
}

// Whether the texts appear in the file in this order.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
  // Each search starts just after the previous match, so parts must appear in sequence without
  // overlapping: "ab" with {"a","b"} finds 0 then 1 and is true, with {"b","a"} finds 1 then
  // searches from 2 and is false.
  std::size_t at = 0;
  for (const auto& part : parts) {
    at = text.find(part, at);
    if (at == std::string::npos) return false;
    at += part.size();
  }
  return true;
}

// Keeps the journal lines that start with prefix, in journal order; rfind at position 0 can only
// match at the start.
std::vector<std::string> journal_lines(const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : sb::journal())
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

// Each export runs in its own process through kCall, against the daemon the base fixture manages,
// and is judged by its printed output, the scene and policy files, the audit log, the journal and
// syslog.
class ProtectOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    // The scene files, the permissions file and the execution-control directory are put in place
    // before the base fixture's SetUp runs.
    pexar::familytest::install_scene_files(kData, "protect-scene.json", kCall);
    sb::write_file("/run/zorv-standin/state/tdv_permissions", "* * 1\n");
    fs::create_directories("/etc/vdexectl");
    DaemonOnBusTest::SetUp();
    // Cleared after the base SetUp, so journal_lines sees only what the test's own calls produced.
    sb::clear_journal();
  }

  void TearDown() override {
    // On failure the syslog lines caught during the test are added to the failure message, before
    // the base TearDown.
    if (HasFailure()) {
      std::string lines;
      for (const auto& l : syslog_.lines()) lines += "  " + l.raw + "\n";
      ADD_FAILURE() << "syslog:\n" << lines;
    }
    DaemonOnBusTest::TearDown();
  }

  // What the program printed for one call.
  std::string out(const std::vector<std::string>& args) {
    // The arguments follow the program name; kept in last_ so assertions can print last_.err, and
    // a nonzero exit (64 for an unknown function or bad argument count) is recorded as a failure
    // while its output is still returned.
    std::vector<std::string> argv{kCall};
    argv.insert(argv.end(), args.begin(), args.end());
    last_ = sb::run(argv);
    EXPECT_EQ(last_.status, 0) << last_.err;
    return last_.out;
  }
  int call(const std::vector<std::string>& args) {
    const std::string text = out(args);
    // Empty output becomes -99999, a value no test expects, so a failed run shows as a mismatch
    // instead of std::stoi throwing.
    return text.empty() ? -99999 : std::stoi(text);
  }
  bool logged(const std::string& line) {
    // Matches a whole message exactly, not a substring.
    for (const auto& l : syslog_.lines())
      if (l.message == line) return true;
    return false;
  }
  // The audit records, one a line, blanks written as "\s" by the stand-in.
  std::string audit_log() { return sb::read_file(kAuditLog).value_or(""); }

  // Collects syslog for logged() and for the failure dump in TearDown.
  sb::SyslogCatcher syslog_;
  sb::RunResult last_;
};

// Binary mode keeps the bytes unchanged; the stream is a temporary, so the file is closed and
// complete when the statement ends.
void write_bytes(const std::string& path, const elf::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST_F(ProtectOnBus, KernelModulesByFile) {
  const std::string dir = "/tmp/modules";
  fs::create_directories(dir);
  // A module whose modinfo names it "foo"; its name in the scene comes from this entry.
  const elf::Bytes module = elf::module_with_modinfo(elf::entries({"license=GPL", "name=foo", "depends="}));
  write_bytes(dir + "/foo.ko", module);
  write_bytes(dir + "/bar.ko.xz", elf::xz_compress(elf::module_with_modinfo(elf::entries({"name=bar"}))));
  // Uncompressed bytes under an .xz name, so the add fails with "Decompression failed" and -100.
  write_bytes(dir + "/broken.ko.xz", module);
  // A named pipe: the remove gives -100 with "not a regular file" and does not block.
  ASSERT_EQ(::mkfifo((dir + "/fifo.ko").c_str(), 0600), 0);

  ASSERT_EQ(call({"kmodctl_add_by_path", dir + "/foo.ko"}), 0) << last_.err;
  ASSERT_EQ(call({"kmodctl_add_by_path", dir + "/bar.ko.xz"}), 0);
  // Both names follow the ext4 entry in kmod_protect_list, in the order they were added.
  EXPECT_TRUE(in_order(file(kScene), {"\"kmod_protect_list\"", "\"ext4\"", "\"foo\"", "\"bar\""})) << file(kScene);
  EXPECT_NE(file("/etc/zorv/policy/wyb-defender.json.policy").find("bar"), std::string::npos);
  // A module already listed gives -2; the scene is left as it was.
  EXPECT_EQ(call({"kmodctl_add_by_path", dir + "/foo.ko"}), -2);
  // The name is read from the compressed file's modinfo once it is decompressed.
  EXPECT_EQ(out({"get_module_name_from_ko_path", dir + "/bar.ko.xz"}), "bar\n");

  // Every failing call up to the next check must leave the scene byte for byte as it is now.
  const std::string before = file(kScene);
  EXPECT_EQ(call({"kmodctl_add_by_path", dir + "/broken.ko.xz"}), -100);
  EXPECT_TRUE(logged("Malformed entity: Decompression failed"));
  EXPECT_NE(audit_log().find("3\tAdd\tkmodctl\tMalformed\\sentity:\\sDecompression\\sfailed\\sfailed"),
            std::string::npos)
      << audit_log();
  EXPECT_EQ(call({"kmodctl_remove_by_path", dir + "/fifo.ko"}), -100);  // returns: no writer is waited for
  EXPECT_TRUE(logged("not a regular file"));
  // A directory rather than a module file gives -1.
  EXPECT_EQ(call({"kmodctl_add_by_path", dir}), -1);
  EXPECT_EQ(out({"get_module_name_from_ko_path", dir + "/foo.ko.gz"}), "(null)\n");
  EXPECT_EQ(file(kScene), before);

  ASSERT_EQ(call({"kmodctl_remove_by_path", dir + "/foo.ko"}), 0);
  // Removing a module that is no longer listed gives -3.
  EXPECT_EQ(call({"kmodctl_remove_by_path", dir + "/foo.ko"}), -3);
  // Decompression leaves nothing behind.
  for (const auto& entry : fs::directory_iterator("/tmp"))
    EXPECT_NE(entry.path().filename().string().rfind("pexar_kmod_", 0), 0u) << entry.path();
}

TEST_F(ProtectOnBus, CheckPoints) {
  ASSERT_EQ(call({"static_measure_add_by_checkpoint", "1"}), 0) << last_.err;
  ASSERT_EQ(call({"static_measure_add_by_checkpoint", "3"}), 0);
  // Adding a check point that is already present gives -2 and a level-3 audit record.
  EXPECT_EQ(call({"static_measure_add_by_checkpoint", "3"}), -2);
  EXPECT_NE(audit_log().find("3\tAdd\tstatic_measure\\scheck\\spoint\tvalue\\sexec\\salready\\sexists\\sin\\scheck\\spoint,"
                             "\\soperation\\sfailed"),
            std::string::npos)
      << audit_log();
  EXPECT_EQ(out({"static_measure_get_policy_for_checkpoint"}), "3\nwrite\nread\nexec\n");
  ASSERT_EQ(call({"static_measure_remove_by_checkpoint", "2"}), 0);
  EXPECT_EQ(call({"static_measure_remove_by_checkpoint", "2"}), -3);
  EXPECT_EQ(out({"static_measure_get_policy_for_checkpoint"}), "2\nread\nexec\n");
  // Only 1 to 3 are accepted: 0, 4 and -1 each give -1.
  for (const char* bad : {"0", "4", "-1"}) EXPECT_EQ(call({"static_measure_add_by_checkpoint", bad}), -1) << bad;
  EXPECT_NE(audit_log().find("3\tAdd\tstatic_measure\\scheck\\spoint\tinvalid\\sparameter\\scheck\\spoint\\sinvalid,"
                             "\\soperation\\sfailed"),
            std::string::npos);

  // The rule gone: -3 and no words; the module gone: -100.
  rewrite_scene("\"measure_checkpoint\"", "\"other_rule\"");
  EXPECT_EQ(call({"static_measure_add_by_checkpoint", "1"}), -3);
  // No array is returned, and the count stays at the caller's 77.
  EXPECT_EQ(out({"static_measure_get_policy_for_checkpoint"}), "(null) 77\n");
  rewrite_scene("\"static_measurement\": {", "\"static_measure_gone\": {");
  // With the module key renamed, even a remove gives -100.
  EXPECT_EQ(call({"static_measure_remove_by_checkpoint", "1"}), -100);
}

TEST_F(ProtectOnBus, StrategiesFlipSubmodulesAndWriteTheState) {
  sb::write_file("/sys/kernel/security/zorv/status", "2");  // framework on: changes go as dynamic variables
  // With the framework status at 2, strategy 1 enables the measurement sub-module in the scene
  // without leaving an enable_dyn_changed mark.
  ASSERT_EQ(call({"exectl_set_strategy", "1"}), 0) << last_.err;
  EXPECT_EQ(file(kStateFile), "1");
  EXPECT_EQ(call({"exectl_get_strategy"}), 1);
  const std::string scene = file(kScene);
  EXPECT_NE(scene.find("\"measurement\": {\n          \"type\": \"measurement\",\n          \"enabled\": true"),
            std::string::npos)
      << scene;
  EXPECT_EQ(scene.find("enable_dyn_changed"), std::string::npos);

  // Cleared so that only the strategy-0 call's dynamic variables are counted.
  sb::clear_journal();
  ASSERT_EQ(call({"exectl_set_strategy", "0"}), 0);
  EXPECT_EQ(file(kStateFile), "");
  EXPECT_EQ(call({"exectl_get_strategy"}), 0);
  const auto dynvars = journal_lines("libzorvinterpreter modifyDynamicVariable");
  // Strategy 0 makes exactly two changes, in this order: measurement off, then signature on.
  ASSERT_EQ(dynvars.size(), 2u);
  EXPECT_EQ(dynvars[0], "libzorvinterpreter modifyDynamicVariable wyb_defender measurement 0");
  EXPECT_EQ(dynvars[1], "libzorvinterpreter modifyDynamicVariable wyb_defender signature 1");

  ASSERT_EQ(call({"exectl_set_temporaryctl_strategy", "1"}), 0);
  EXPECT_EQ(call({"exectl_get_temporaryctl_strategy"}), 1);
  EXPECT_EQ(file(kStateFile), "");  // only the verification strategy has a state
  // Strategy 2 is out of range and gives -1.
  EXPECT_EQ(call({"exectl_set_strategy", "2"}), -1);
  EXPECT_NE(audit_log().find("1\tUpdate\texectl\\stemporary\\sstrategy\toperation\\ssuccess"), std::string::npos);
}

// The strategy's state is written after the scene and its policy: without the
// execution-control framework's directory that step fails and the change answers
// its failure, but the scene stays saved with the new strategy and its policy as
// it was handed to the framework, so the two agree.
TEST_F(ProtectOnBus, AStrategyWhoseStateCannotBeWrittenKeepsItsSceneAndPolicy) {
  // Without the directory the state file cannot be written, but the scene and policy are already
  // saved.
  fs::remove_all("/etc/vdexectl");
  EXPECT_EQ(call({"exectl_set_strategy", "1"}), -100);
  EXPECT_EQ(call({"exectl_get_strategy"}), 1);  // exectl.measurement on, exectl.signature off
  const std::string policy = file("/etc/zorv/policy/wyb-defender.json.policy");
  EXPECT_NE(policy.find("\ndynamic bool signature = false\n"), std::string::npos) << policy;
  EXPECT_NE(policy.find("\ndynamic bool measurement = true\n"), std::string::npos) << policy;
  // The compiled record holds a header naming the policy, followed by exactly the saved text, so
  // the framework got the same policy the file holds.
  EXPECT_NE(file("/run/zorv-standin/state/interpreter.compiled").find("== wyb-defender.json.policy\n" + policy),
            std::string::npos);
  EXPECT_NE(audit_log().find(
                "3\tUpdate\texectl\\sstrategy\terror\\swhen\\supdate\\sexectl\\sstrategy,\\soperation\\sfailed"),
            std::string::npos)
      << audit_log();
}

TEST_F(ProtectOnBus, MissingSubmoduleAndNoDaemon) {
  rewrite_scene("\"all_temporary_files\": {", "\"all_temporary_gone\": {");
  const std::string scene = file(kScene);
  // A missing sub-module gives 1 and leaves the scene unchanged.
  EXPECT_EQ(call({"exectl_set_temporaryctl_strategy", "0"}), 1);
  EXPECT_EQ(file(kScene), scene);
  EXPECT_EQ(call({"exectl_get_temporaryctl_strategy"}), 0);  // only the package sub-module is read

  // With daemon_ reset, every change answers 1 and a read answers -100.
  daemon_.reset();
  EXPECT_EQ(call({"exectl_set_strategy", "1"}), 1);
  EXPECT_EQ(call({"exectl_get_strategy"}), -100);  // a bus failure, never the answer 1
  EXPECT_EQ(call({"static_measure_add_by_checkpoint", "1"}), 1);
}

}  // namespace

namespace {

// Programs for the whitelist: a script and two binaries' worth of bytes.
class WhitelistOnBus : public ProtectOnBus {
 protected:
  void SetUp() override {
    // The base SetUp runs first, so the scene and the daemon are ready before the programs are
    // written.
    ProtectOnBus::SetUp();
    fs::create_directories("/tmp/bin/sub");
    // a starts with "#!" and later lists as ftype=2; c is a plain file one directory down and
    // lists as ftype=0.
    sb::write_file(a, "#!/bin/sh\necho a\n");
    sb::write_file(b, "\x7f" "ELF-ish b");
    sb::write_file(c, "plain c");
  }
  const std::string a = "/tmp/bin/a", b = "/tmp/bin/b", c = "/tmp/bin/sub/c";
};

TEST_F(WhitelistOnBus, WhitelistRoundTrip) {
  ASSERT_EQ(call({"exectl_wlist_add", a}), 0) << last_.err;
  EXPECT_NE(audit_log().find("1\tAdd\texectl\\swlist\toperation\\ssuccess"), std::string::npos) << audit_log();
  // The library's error surfaces here as -100, with a level-3 audit record.
  EXPECT_EQ(call({"exectl_wlist_add", a}), -100);  // listed already: the library's error, mapped
  EXPECT_NE(audit_log().find("3\tAdd\texectl\\swlist\twhen\\sexectl\\swlis\\sadd"), std::string::npos) << audit_log();

  // A NULL entry stops the strict batch before the daemon; the lenient one skips it.
  EXPECT_EQ(call({"exectl_wlist_multi_add", "2", b, "NULL"}), -1);
  EXPECT_TRUE(journal_lines("libpexar2_exectl_wlist exectl_wlist_multi_add").empty());
  ASSERT_EQ(call({"exectl_wlist_multi_add", "2", b, c}), 0);
  EXPECT_EQ(call({"exectl_wlist_multi_update", "3", a, "NULL", b}), 0);
  EXPECT_EQ(journal_lines("libpexar2_exectl_wlist exectl_wlist_multi_update"),
            std::vector<std::string>{"libpexar2_exectl_wlist exectl_wlist_multi_update 2 " + a + " " + b});

  // The records: the script is file type 2, its hash a SHA-256 (digest type 1).
  const std::string all = out({"exectl_wlist_item_load_all"});
  EXPECT_EQ(all.substr(0, 2), "3\n") << all;
  EXPECT_TRUE(in_order(all, {a + " ", " ftype=2 dtype=1 status=1\n", b + " ", c + " "})) << all;
  const std::string hash = out({"exectl_wlist_get_hash_by_path", a});
  // The hash is 64 characters and a newline; the first 64 must match a's record in the full list.
  EXPECT_EQ(hash.size(), 65u) << hash;
  EXPECT_NE(all.find(a + " " + hash.substr(0, 64) + " "), std::string::npos);
  // Loading by directory returns only the records under it: c alone.
  EXPECT_EQ(out({"exectl_wlist_item_load", "/tmp/bin/sub"}), "1\n" + c + " " + out({"exectl_wlist_get_hash_by_path", c}).substr(0, 64) + " ftype=0 dtype=1 status=1\n");

  ASSERT_EQ(call({"exectl_wlist_change_status", a, "5"}), 0);
  EXPECT_TRUE(in_order(out({"exectl_wlist_load_item_by_path", a}), {a + " ", " status=5\n"}));
  // Status 0 for a count of 2; the program passes argv[2] as the status and argv[3] as the count.
  ASSERT_EQ(call({"exectl_wlist_multi_change_status", "0", "2", b, c}), 0);
  // A list of only NULL entries gives -1 and logs "failed to convert data".
  EXPECT_EQ(call({"exectl_wlist_multi_change_status", "0", "2", "NULL", "NULL"}), -1);
  EXPECT_TRUE(logged("failed to convert data"));

  // The batch's number is handed back as it is: one of three files failed.
  EXPECT_EQ(call({"exectl_wlist_multi_delete", "3", a, "NULL", "/tmp/bin/unlisted"}), 1);
  EXPECT_NE(audit_log().find("3\tRemove\texectl\\swlist\tdaemon\\sreplied\\s1,\\soperation\\sfailed"), std::string::npos);
  EXPECT_EQ(call({"exectl_wlist_delete_by_dir", "/tmp/bin"}), 0);
  // With the list empty the loader returns nothing and leaves the count at 77.
  EXPECT_EQ(out({"exectl_wlist_item_load_all"}), "(null) 77\n");  // empty: nothing, count untouched
  EXPECT_EQ(out({"exectl_wlist_load_item_by_path", a}), "(null)\n");
  EXPECT_EQ(out({"exectl_wlist_get_hash_by_path", a}), "(null)\n");
  EXPECT_TRUE(logged("get wlist data by path failed"));
  EXPECT_EQ(call({"free_nothing"}), 0);
}

TEST_F(WhitelistOnBus, AttributesAndDirectories) {
  ASSERT_EQ(call({"exectl_xattr_set", a}), 0) << last_.err;
  EXPECT_EQ(out({"exectl_xattr_get_by_path", a}).size(), 65u);
  // A count of 0 is still sent, as "0 (null)", and succeeds.
  EXPECT_EQ(call({"exectl_xattr_multi_set", "0"}), 0);  // an empty list is sent
  EXPECT_EQ(journal_lines("libpexar2_exectl exectl_xattr_multi_set"),
            std::vector<std::string>{"libpexar2_exectl exectl_xattr_multi_set 0 (null)"});
  EXPECT_EQ(call({"exectl_xattr_multi_set", "2", b, "NULL"}), -1);
  EXPECT_EQ(call({"exectl_xattr_multi_clear", "2", a, b}), 1);  // b has no attribute
  EXPECT_EQ(out({"exectl_xattr_get_by_path", a}), "(null)\n");
  // Setting on /tmp/bin reaches c in the subdirectory; clearing /tmp/bin/sub then removes it
  // again.
  ASSERT_EQ(call({"exectl_xattr_set_for_dir", "/tmp/bin"}), 0);
  EXPECT_NE(out({"exectl_xattr_get_by_path", c}), "(null)\n");
  ASSERT_EQ(call({"exectl_xattr_clear_for_dir", "/tmp/bin/sub"}), 0);
  EXPECT_EQ(out({"exectl_xattr_get_by_path", c}), "(null)\n");
  // Clearing an attribute that is already gone gives -100.
  EXPECT_EQ(call({"exectl_xattr_clear", c}), -100);
  // The attribute batches send no audit record.
  EXPECT_EQ(audit_log().find("exectl\\swlist\tdaemon\\sreplied"), std::string::npos) << audit_log();

  ASSERT_EQ(call({"exectl_wlist_add_by_dir", "/tmp/bin"}), 0);
  EXPECT_EQ(out({"exectl_wlist_item_load_all"}).substr(0, 2), "3\n");
  sb::script_result("exectl_wlist_update_by_dir", {3});  // as the daemon relays a refusal
  EXPECT_EQ(call({"exectl_wlist_update_by_dir", "/tmp/bin"}), 3);
  EXPECT_NE(audit_log().find("3\tUpdate\texectl\\swlist\tdaemon\\sreplied\\s3,\\soperation\\sfailed"), std::string::npos);
  EXPECT_EQ(call({"exectl_wlist_update", "/tmp/bin/none"}), -100);
}

TEST_F(WhitelistOnBus, WithoutTheDaemon) {
  // Added while the daemon runs, so the reads below fail only because the daemon is gone.
  ASSERT_EQ(call({"exectl_wlist_add", a}), 0) << last_.err;
  daemon_.reset();
  // The caller's right cannot be checked without the daemon: 1 for every change.
  EXPECT_EQ(call({"exectl_wlist_add", b}), 1);
  EXPECT_EQ(call({"exectl_xattr_multi_clear", "1", a}), 1);
  // With no daemon, the loads return nothing and the count stays at 77.
  EXPECT_EQ(out({"exectl_wlist_item_load_all"}), "(null) 77\n");
  EXPECT_EQ(out({"exectl_xattr_get_by_path", a}), "(null)\n");
}

}  // namespace
