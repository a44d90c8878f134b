// LoadJson and SaveJson: the allowed directory, traversal, symbolic links, the sm
// scene file and the write itself.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace fs = std::filesystem;

namespace {

class SceneFiles : public DaemonOnBusTest {
 protected:
  void SetUp() override {
    DaemonOnBusTest::SetUp();
    sandbox::write_file("/etc/pexar-scene/scene/a.json", "{\"a\":1}");
    sandbox::write_file("/etc/pexar-scene/scene/empty.json", "");
    sandbox::write_file("/etc/pexar-scene/scene/latin1.json", "\"caf\xE9\"");
    sandbox::write_file("/etc/pexar-scene/scene/sm.json", "{\"scene\":\"sm\"}");
    sandbox::write_file("/etc/pexar-scene-other/x.json", "{}");
    fs::remove("/etc/pexar-scene/scene/out-link.json");
    fs::remove("/etc/pexar-scene/scene/in-link.json");
    fs::create_symlink("/etc/passwd", "/etc/pexar-scene/scene/out-link.json");
    fs::create_symlink("/etc/pexar-scene/scene/a.json", "/etc/pexar-scene/scene/in-link.json");
  }
  // The caller policy, with `programs` listed for the sm scene.
  static void caller_policy(const std::string& programs) {
    sandbox::write_file("/etc/pexar-scene/policy_caller.json",
                        "{\"scene\":[{\"name\":\"sm_enhancement\",\"programs\":[" + programs +
                            "],\"packages\":[],\"scene_file\":{\"policy_path\":\"/etc/pexar-scene/scene/sm.json\","
                            "\"policy_zive_path\":\"/etc/pexar-scene/scene/sm.zive.json\"}}]}");
  }
  // The sm caller of these tests: the test client, which maps no code but its own
  // and the system libraries in every build (a sanitizer build's test programs
  // map the stand-in libraries of the build tree, which the sm-caller rule
  // refuses as foreign code).
  static std::string sm_caller() { return kClient; }
};

bus::LoadJsonReply data(std::string text) { return bus::LoadJsonData{bus::Bytes(text.begin(), text.end())}; }
bus::LoadJsonReply failure(std::uint32_t code, std::string message) {
  return bus::LoadJsonFailure{code, std::move(message)};
}

}  // namespace

TEST_F(SceneFiles, LoadJsonInsideAndOutsideTheAllowedDirectory) {
  sandbox::SyslogCatcher log;
  struct Case {
    std::string path;
    bus::LoadJsonReply want;
  };
  const Case cases[] = {
      {"/etc/pexar-scene/scene/a.json", data("{\"a\":1}")},
      {"/etc/pexar-scene/scene/empty.json", data("")},
      {"/etc/pexar-scene/scene/in-link.json", data("{\"a\":1}")},
      {"/etc/passwd", failure(4, "path not in allowed directory")},
      {"/etc/pexar-scen", failure(4, "path not in allowed directory")},
      {"/etc/pexar-scene/../passwd", failure(4, "access denied: path traversal detected")},
      {"/etc/pexar-scene-other/x.json", failure(4, "access denied: path traversal detected")},
      {"/etc/pexar-scene/scene/out-link.json", failure(4, "access denied: path traversal detected")},
      {"/etc/pexar-scene/scene/missing.json", failure(4, "file not found or invalid: No such file or directory (os error 2)")},
      {"/etc/pexar-scene/scene", failure(1, "Is a directory (os error 21)")},
      {"/etc/pexar-scene/scene/latin1.json", failure(1, "stream did not contain valid UTF-8")},
  };
  for (const auto& c : cases) {
    auto r = load_json(c.path);
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().to_string();
    EXPECT_EQ(*r, c.want) << c.path;
  }
  EXPECT_EQ(lines_starting(log, 3, "Path traversal detected: "),
            (std::vector<std::string>{
                "Path traversal detected: /etc/pexar-scene/../passwd resolved to /etc/passwd",
                "Path traversal detected: /etc/pexar-scene-other/x.json resolved to /etc/pexar-scene-other/x.json",
                "Path traversal detected: /etc/pexar-scene/scene/out-link.json resolved to /etc/passwd"}));
}

TEST_F(SceneFiles, LoadJsonOfTheSmSceneNeedsTheSmCaller) {
  sandbox::SyslogCatcher log;
  // No caller policy file: the check fails.
  EXPECT_EQ(*load_json("/etc/pexar-scene/scene/sm.json"), failure(3, "failed to check sm permission"));
  // A caller policy that lists another program: refused, also through "..".
  caller_policy("\"/usr/bin/other\"");
  EXPECT_EQ(*load_json("/etc/pexar-scene/scene/sm.json"), failure(3, "no sm permission"));
  EXPECT_EQ(*load_json("/etc/pexar-scene/scene/../scene/sm.json"), failure(3, "no sm permission"));
  EXPECT_EQ(lines_starting(log, 3, "load_json: no sm permission").size(), 2u);
  EXPECT_EQ(lines_starting(log, 3, "load_json: failed to check sm permission: ").size(), 1u);
  // The sm caller itself reads it; a non-sm caller still reads other files.
  caller_policy("\"/usr/bin/other\",\"" + sm_caller() + "\"");
  EXPECT_EQ(load_reply_of(client({"LoadJson", "s:/etc/pexar-scene/scene/sm.json"}).out), data("{\"scene\":\"sm\"}"));
  EXPECT_EQ(*load_json("/etc/pexar-scene/scene/sm.json"), failure(3, "no sm permission"));
}

// A caller who may not read the sm scene cannot tell from the answer whether the
// file (or a temporary copy of it) is there: a missing one is refused alike. The
// log keeps the cause; the sm caller itself still learns that a file is missing.
TEST_F(SceneFiles, LoadJsonOfAGuardedNameAnswersAlikeWhetherTheFileIsThereOrNot) {
  caller_policy("\"/usr/bin/other\"");
  ASSERT_EQ(::chmod("/etc/pexar-scene/scene", 0700), 0);
  const std::string sm = "/etc/pexar-scene/scene/sm.json";
  const std::string copy = "/etc/pexar-scene/scene/.sm.json.tmp-a1b2c3";
  for (const std::string& path : {sm, copy}) {
    for (bool there : {true, false}) {
      SCOPED_TRACE(path + (there ? " there" : " missing"));
      if (there)
        sandbox::write_file(path, "{}");
      else
        ::unlink(path.c_str());
      sandbox::SyslogCatcher log;
      EXPECT_EQ(failure_of(load_reply_of(client({"LoadJson", "s:" + path}, 1000u).out)), "3 no sm permission");
      EXPECT_EQ(lines_starting(log, 3, "load_json: no sm permission").size(), 1u);
      EXPECT_EQ(lines_starting(log, 3, "load_json: refused ").size(), there ? 0u : 1u);
    }
  }
  sandbox::SyslogCatcher log;
  ::unlink(sm.c_str());
  EXPECT_EQ(failure_of(load_reply_of(client({"LoadJson", "s:" + sm}, 1000u).out)), "3 no sm permission");
  EXPECT_EQ(await_lines(log, 3, "load_json: refused "),
            std::vector<std::string>{"load_json: refused /etc/pexar-scene/scene/sm.json: file not found or invalid: No "
                                     "such file or directory (os error 2)"});
  // Another missing file is no secret, nor is a missing sm scene to the sm caller.
  EXPECT_EQ(failure_of(load_reply_of(client({"LoadJson", "s:/etc/pexar-scene/scene/none.json"}, 1000u).out)),
            "4 file not found or invalid: No such file or directory (os error 2)");
  caller_policy("\"" + sm_caller() + "\"");
  EXPECT_EQ(failure_of(load_reply_of(client({"LoadJson", "s:" + sm}).out)),
            "4 file not found or invalid: No such file or directory (os error 2)");
}

TEST_F(SceneFiles, SaveJsonWritesTheBytesWhole) {
  EXPECT_EQ(*save_json("/etc/pexar-scene/scene/new.json", "not json at all"), 0);
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/new.json"), "not json at all");
  // An existing file is replaced and keeps its mode.
  ::chmod("/etc/pexar-scene/scene/a.json", 0640);
  EXPECT_EQ(*save_json("/etc/pexar-scene/scene/a.json", "{}"), 0);
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/a.json"), "{}");
  struct stat st;
  ASSERT_EQ(::stat("/etc/pexar-scene/scene/a.json", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The sm scene by the sm caller.
  caller_policy("\"" + sm_caller() + "\"");
  EXPECT_EQ(client({"SaveJson", "s:/etc/pexar-scene/scene/sm.json", "ay:{\"sm\":1}"}).out, "i 0\n");
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/sm.json"), "{\"sm\":1}");
}

// A scene save whose connection leaves the bus before a policy save stays as
// saved, and the log says so once the bus daemon has announced the departure;
// a save of the caller policy, which no policy save follows, is not kept.
TEST_F(SceneFiles, ASceneSaveWhoseConnectionLeavesStaysSaved) {
  sandbox::SyslogCatcher log;
  EXPECT_EQ(client({"SaveJson", "s:/etc/pexar-scene/policy_caller.json", "ay:{}"}).out, "i 0\n");
  EXPECT_EQ(client({"SaveJson", "s:/etc/pexar-scene/scene/a.json", "ay:{\"a\":2}"}).out, "i 0\n");
  EXPECT_EQ(await_lines(log, 6, "left "),
            std::vector<std::string>{"left /etc/pexar-scene/scene/a.json as saved: the connection that saved it "
                                     "left the bus before a policy save"});
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/a.json"), "{\"a\":2}");
  EXPECT_TRUE(lines_starting(log, 6, "left /etc/pexar-scene/policy_caller.json").empty());
}

TEST_F(SceneFiles, SaveJsonRefusals) {
  sandbox::SyslogCatcher log;
  fs::create_directories("/etc/pexar-scene-evil");
  sandbox::write_file("/etc/pexar-scene/scene/target.json", "old");
  fs::create_symlink("/etc/pexar-scene/scene/target.json", "/etc/pexar-scene/scene/link.json");
  caller_policy("\"/usr/bin/other\"");
  struct Case {
    std::string path;
    std::int32_t reply;
    std::string line;  // the handler's level-4 line
  };
  const Case cases[] = {
      {"/etc/passwd", 4, "save_json: security check failed for /etc/passwd: path not in allowed directory"},
      {"/etc/pexar-scene-evil/x.json", 4,
       "save_json: security check failed for /etc/pexar-scene-evil/x.json: access denied: write path traversal detected"},
      {"/etc/pexar-scene/../x.json", 4,
       "save_json: security check failed for /etc/pexar-scene/../x.json: access denied: write path traversal detected"},
      {"/etc/pexar-scene/nodir/x.json", 4,
       "save_json: security check failed for /etc/pexar-scene/nodir/x.json: parent directory inaccessible: No such file "
       "or directory (os error 2)"},
      {"/etc/pexar-scene/scene/..", 4, "save_json: invalid file path, no filename: /etc/pexar-scene/scene/.."},
      {"/etc/pexar-scene/scene/link.json", 4,
       "save_json: Security check failed: path is a symlink: /etc/pexar-scene/scene/link.json"},
      {"/etc/pexar-scene/scene/sm.json", 3, "save_json: no sm permission"},
  };
  for (const auto& c : cases) {
    auto before = log.lines().size();
    auto r = save_json(c.path, "new");
    ASSERT_TRUE(r.has_value()) << c.path;
    EXPECT_EQ(*r, c.reply) << c.path;
    std::vector<std::string> handler_lines;
    for (std::size_t i = before; i < log.lines().size(); ++i)
      if (log.lines()[i].message.rfind("save_json: ", 0) == 0) handler_lines.push_back(log.lines()[i].message);
    EXPECT_EQ(handler_lines, std::vector<std::string>{c.line}) << c.path;
  }
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/target.json"), "old");
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/sm.json"), "{\"scene\":\"sm\"}");
  EXPECT_FALSE(exists("/etc/pexar-scene-evil/x.json"));
  EXPECT_FALSE(exists("/etc/x.json"));
}

TEST_F(SceneFiles, SaveJsonOfADirectoryFailsAndIsAudited) {
  sandbox::SyslogCatcher log;
  sandbox::clear_journal();
  // A path ending in a slash names its last directory.
  EXPECT_EQ(*save_json("/etc/pexar-scene/scene/", "x"), 1);
  EXPECT_TRUE(fs::is_directory("/etc/pexar-scene/scene"));
  EXPECT_EQ(lines_starting(log, 3, "failed to save policy: ").size(), 1u);
  EXPECT_EQ(sandbox::journal(), std::vector<std::string>{
                                    "libpexar_log pexar_log_v2_for_scene 3 Save zorv\\spolicy save\\spolicy\\sfailed"});
}
