// The methods of this directory on a real (private) bus, served by the daemon
// itself: the caller checks before each method family, replies over the bus, and
// the sm switch called by the platform's sm authorisation tool.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <pexar/sandbox/pipe_writer.hpp>
#include <pexar/scene/scene_json.hpp>

#include "bus_test_support.hpp"
#include <pexar/scene/addon_record.hpp>

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
namespace stdfs = std::filesystem;
namespace scene = pexar::scene;

namespace {

const std::string kSmAuthorize = "/usr/sbin/sm-authorize";
const std::string kDeliver = "/sys/kernel/security/zorv/pexar_devctl/policy_deliver";
const std::string kWybScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kSmTemplate = "/etc/pexar-scene/data/sm.json";
const std::string kSmZiveTemplate = "/etc/pexar-scene/data/sm.zive.json";
const std::string kSmScene = "/etc/pexar-scene/scene/sm.json";
const std::string kSmZiveScene = "/etc/pexar-scene/scene/sm.zive.json";
const std::string kSmPolicy = "/etc/zorv/policy/sm.json.policy";
const std::string kSmZivePolicy = "/etc/zorv/policy/sm.zive.json.policy";
const std::string kZive = "/etc/pexar/zive/zive.xml";
const std::string kZiveReset = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zive_root></zive_root>";

std::string scene_text(const std::string& name, bool with_devices) {
  scene::Policy p;
  p.scene = name;
  p.enabled = true;
  for (const char* key : {"filectl", "kmodctl", "taskctl", "kidctl", "exectl"}) p.modules[key].enabled = true;
  if (with_devices) {
    auto& devctl = p.modules["devctl"];
    devctl.enabled = true;
    devctl.variables.push_back({"pvid_disable_list", scene::VariableTypes::make<scene::VariableKind::Pvid>(
                                                         {{0, 0x0781, 0x5567, std::string("S1"), std::nullopt}})});
    devctl.variables.push_back({"netcard_disable_list", scene::VariableTypes::make<scene::VariableKind::Netcard>(
                                                            {{"eth0", scene::NetcardType::Netcard}})});
  }
  return *scene::write_policy_json(p);
}

std::vector<std::string> journal_of(std::string_view library) {
  std::vector<std::string> out;
  for (auto& line : sandbox::journal())
    if (line.starts_with(std::string(library) + " ")) out.push_back(line.substr(library.size() + 1));
  return out;
}

class MethodsOnBus : public DaemonOnBusTest {
 protected:
  void TearDown() override {
    DaemonOnBusTest::TearDown();
    if (overlaid_) ::umount2("/usr/sbin", MNT_DETACH);
  }

  // Puts the sm authorisation tool at its fixed path, in an overlay of /usr/sbin
  // whose upper layer lives in the sandbox's /run.
  void install_sm_authorize() {
    stdfs::create_directories("/run/usr-sbin/upper");
    stdfs::create_directories("/run/usr-sbin/work");
    ASSERT_EQ(::mount("pexar-usr-sbin", "/usr/sbin", "overlay", 0,
                      "lowerdir=/usr/sbin,upperdir=/run/usr-sbin/upper,workdir=/run/usr-sbin/work"),
              0)
        << std::strerror(errno);
    overlaid_ = true;
    stdfs::copy_file(SM_AUTHORIZE_BIN, kSmAuthorize, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(kSmAuthorize, stdfs::perms(0755));
  }

  // The tool waits for the daemon's reply as long as a test's bus call does, not
  // the bus library's 25 s: a switch held at a gate while the test goes on, or
  // a sanitizer build on a loaded machine, takes longer.
  static sandbox::RunResult sm_authorize(const std::string& what) {
    return sandbox::run({kSmAuthorize, "--timeout", "300", what});
  }

  static bool sm_enabled(bool refresh) {
    auto r = bus::call_once<bool>({}, "IsSmEnabled", kTimeout, refresh);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
  }

  bool overlaid_ = false;
};

std::string record_file() {
  auto r = scene::new_pvid_addon_record(1, 0, 1, 2, "S");
  const std::string path = "/run/record.bin";
  sandbox::write_file(path, std::string(r.bytes.begin(), r.bytes.end()));
  return path;
}

// A caller that the trusted-caller rules refuse (uid 1000) gets 3 from every
// changing method; nothing is written and no platform function is called.
TEST_F(MethodsOnBus, RefusedCallersChangeNothing) {
  stdfs::create_directories("/etc/vdexectl");
  sandbox::write_file("/etc/pexar-scene/config.json", R"({"box_enabled": false})");
  const std::vector<std::vector<std::string>> calls = {
      {"SavePolicy", "s:/etc/zorv/policy/a.policy", "ay:x", "ay:", "ay:"},
      {"SaveConvertPolicy", "s:/etc/zorv/policy/a.policy", "ay:x", "b:true"},
      {"SaveAddon", "s:" + kDeliver, "u:0", "ay@:" + record_file()},
      {"UpdateExectlStrategyState", "s:/etc/vdexectl/.control", "s:x"},
      {"ExectlXattrSet", "s:/usr/bin/true"},
      {"ExectlWlistMultiAdd", "as:/usr/bin/true,/usr/bin/false"},
      {"ExectlWlistChangeStatus", "s:/usr/bin/true", "i:2"},
      {"ZorvSetStatusPermanent", "i:1"},
      {"ZorvSetStatusTemporary", "i:1"},
      {"CompileInitPolicy"},
      {"InitSmPolicy"},
      {"ClearSmPolicy"},
      {"SetBoxRecordedStatus", "b:true"},
  };
  sandbox::clear_journal();
  for (const auto& c : calls) {
    auto r = client(c, 1000u);
    EXPECT_EQ(r.out, "i 3\n") << c[0] << " " << r.err;
  }
  EXPECT_TRUE(sandbox::journal().empty());
  EXPECT_FALSE(exists("/etc/zorv/policy/a.policy"));
  EXPECT_FALSE(exists("/etc/vdexectl/.control"));
  EXPECT_FALSE(exists(kSmScene));
  EXPECT_EQ(sandbox::read_file(kDeliver), "");
  EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/config.json"), R"({"box_enabled": false})");

  // The readers and the two methods that test only the daemon's environment answer.
  EXPECT_EQ(client({"ExectlWlistLoadAll"}, 1000u).out, "a(ssiii) 0\n");
  EXPECT_EQ(client({"ExectlXattrGet", "s:/usr/bin/true"}, 1000u).out, "s \n");
  EXPECT_EQ(client({"IsSmEnabled", "b:true"}, 1000u).out, "b false\n");
  EXPECT_EQ(client({"GetBoxRecordedStatus"}, 1000u).out, "b false\n");
  EXPECT_EQ(client({"ZorvGetStatus"}, 1000u).out, "i 0\n");
  EXPECT_EQ(client({"TdvGetPermissionBypid", "u:1", "u:3"}, 1000u).out, "i 0\n");
  EXPECT_EQ(journal_of("libzorv_status"), std::vector<std::string>{"zorv_get_status"});
}

// One method of each family, served: the platform call with its arguments and the
// reply for success and for a scripted failure.
TEST_F(MethodsOnBus, RepliesForSuccessAndLibraryFailure) {
  sandbox::write_file("/etc/zorv/policy/for_scene.policy", "default");
  sandbox::write_file("/etc/zorv/policy/pexar-self-protect.json.policy", "self");
  struct Case {
    std::vector<std::string> call;
    const char* function;  // scripted to fail with -7 in the second round
    std::string journal;
    const char* ok;
    const char* failed;
  };
  const std::vector<Case> cases = {
      {{"SaveConvertPolicy", "s:/etc/zorv/policy/a.policy", "ay:text", "b:true"}, "compileInitPolicy",
       "libzorvinterpreter compileInitPolicy", "i 0\n", "i 2\n"},
      {{"SaveAddon", "s:" + kDeliver, "u:0", "ay@:" + record_file()}, "devctl_update_perm",
       "libzorv_devctl devctl_add_perm action=1 sub=0 kind=1 perm=0 reserved=0000000000000000 pid=1 vid=2 name=S "
       "tail=zero",
       "i 0\n", "i 4\n"},
      {{"ExectlWlistMultiChangeStatus", "as:/a,/b", "i:5"}, "exectl_wlist_multi_change_status",
       "libpexar2_exectl_wlist exectl_wlist_multi_change_status 2 /a /b 5", "i 2\n", "i -7\n"},
      {{"ZorvSetStatusTemporary", "i:-1"}, "zorv_set_status_temporary", "libzorv_status zorv_set_status_temporary -1",
       "i 0\n", "i -7\n"},
      {{"TdvGetPermissionBypid", "u:7", "u:3"}, "tdv_get_permission_bypid",
       "libvdsdk_module_authorize tdv_get_permission_bypid 7 3 0", "i 0\n", "i -7\n"},
  };
  for (bool fail : {false, true}) {
    for (const auto& c : cases) {
      sandbox::write_file("/sys/kernel/security/zorv/status", "0");  // the status setter changes it
      sandbox::clear_journal();
      if (fail) sandbox::script_result(c.function, {-7});
      auto r = client(c.call);
      EXPECT_EQ(r.out, fail ? c.failed : c.ok) << c.call[0] << " " << r.err;
      auto lines = sandbox::journal();
      ASSERT_FALSE(lines.empty()) << c.call[0];
      EXPECT_EQ(lines.front(), c.journal) << c.call[0];
    }
  }
}

TEST_F(MethodsOnBus, SavePolicyOfTheSmPolicyNeedsAnSmCaller) {
  sandbox::write_file("/etc/zorv/policy/for_scene.policy", "default");
  sandbox::write_file("/etc/zorv/policy/pexar-self-protect.json.policy", "self");
  auto policy = [](const std::string& programs) {
    sandbox::write_file("/etc/pexar-scene/policy_caller.json",
                        "{\"scene\":[{\"name\":\"sm_enhancement\",\"programs\":[" + programs +
                            "],\"packages\":[],\"scene_file\":{\"policy_path\":\"/etc/pexar-scene/scene/sm.json\","
                            "\"policy_zive_path\":\"/etc/pexar-scene/scene/sm.zive.json\"}}]}");
  };
  const std::vector<std::string> call = {"SavePolicy", "s:" + kSmPolicy, "ay:sm text", "ay:", "ay:"};
  policy("\"/usr/bin/other\"");
  EXPECT_EQ(client(call).out, "i 3\n");
  EXPECT_FALSE(exists(kSmPolicy));
  policy("\"" + kClient + "\"");
  EXPECT_EQ(client(call).out, "i 0\n");
  EXPECT_EQ(sandbox::read_file(kSmPolicy), "sm text");
}

TEST_F(MethodsOnBus, SmSwitchEndToEnd) {
  install_sm_authorize();
  sandbox::write_file(kSmTemplate, scene_text("sm", false));
  sandbox::write_file(kSmZiveTemplate, scene_text("sm_zive", false));
  ::chmod(kSmTemplate.c_str(), 0640);
  sandbox::write_file(kWybScene, scene_text("wyb_defender", true));
  sandbox::write_file(kZive, "<zive_root><rule/></zive_root>");
  sandbox::write_file("/etc/zorv/policy/for_scene.policy", "default");

  // Another root program is refused, whatever it is called for.
  auto refused = client({"InitSmPolicy"});
  EXPECT_EQ(refused.out, "i 3\n");
  EXPECT_FALSE(exists(kSmScene));

  // Start from installed device permissions, as a running system has them.
  EXPECT_EQ(sm_authorize("clear").status, 0);
  EXPECT_FALSE(sm_enabled(false));

  sandbox::clear_journal();
  auto init = sm_authorize("init");
  EXPECT_EQ(init.out, "0\n") << init.err;
  EXPECT_TRUE(sm_enabled(false));
  EXPECT_EQ(sandbox::read_file(kSmScene), sandbox::read_file(kSmTemplate));
  EXPECT_EQ(sandbox::read_file(kSmZiveScene), sandbox::read_file(kSmZiveTemplate));
  struct stat st {};
  ASSERT_EQ(::stat(kSmScene.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "the copy carries the template's permission bits";
  EXPECT_NE(sandbox::read_file(kSmPolicy).value_or("").find("sm"), std::string::npos);
  EXPECT_TRUE(exists(kSmZivePolicy));
  auto wyb = scene::read_policy_json(*sandbox::read_file(kWybScene));
  ASSERT_TRUE(wyb);
  for (const char* key : {"filectl", "kmodctl", "taskctl", "devctl", "kidctl"})
    EXPECT_FALSE(wyb->modules.at(key).enabled) << key;
  EXPECT_TRUE(wyb->modules.at("exectl").enabled);
  EXPECT_EQ(journal_of("libzorv_devctl"),
            (std::vector<std::string>{
                "devctl_remove_perm action=2 sub=0 kind=1 perm=-1 reserved=0000000000000000 pid=1921 vid=21863 "
                "name=S1 tail=zero",
                "devctl_remove_perm action=2 sub=2 kind=2 perm=-1 reserved=0000000000000000 pid=0 vid=0 name=eth0 "
                "tail=zero"}));
  EXPECT_EQ(journal_of("libzorvinterpreter"), std::vector<std::string>{"compileInitPolicy"});
  EXPECT_EQ(sandbox::read_file("/run/zorv-standin/state/devctl_perms").value_or(""), "");

  sandbox::clear_journal();
  auto clear = sm_authorize("clear");
  EXPECT_EQ(clear.out, "0\n") << clear.err;
  EXPECT_FALSE(sm_enabled(false));
  for (const auto& f : {kSmScene, kSmZiveScene, kSmPolicy, kSmZivePolicy}) EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(sandbox::read_file(kZive), kZiveReset);
  EXPECT_EQ(sandbox::read_file(kSmTemplate), scene_text("sm", false)) << "templates stay";
  wyb = scene::read_policy_json(*sandbox::read_file(kWybScene));
  ASSERT_TRUE(wyb);
  for (const char* key : {"filectl", "kmodctl", "taskctl", "devctl", "kidctl"})
    EXPECT_TRUE(wyb->modules.at(key).enabled) << key;
  auto devctl = journal_of("libzorv_devctl");
  ASSERT_EQ(devctl.size(), 2u);
  EXPECT_TRUE(devctl[0].starts_with("devctl_add_perm action=1 sub=0 kind=1 perm=-1")) << devctl[0];
  EXPECT_TRUE(devctl[1].starts_with("devctl_add_perm action=1 sub=2 kind=2 perm=-1")) << devctl[1];
  EXPECT_EQ(journal_of("libzorvinterpreter"), std::vector<std::string>{"compileInitPolicy"});

  // A missing template: the scene step has run, nothing is compiled, the reply is
  // 1 and sm counts as enabled until the next refresh.
  ::unlink(kSmTemplate.c_str());
  sandbox::clear_journal();
  EXPECT_EQ(sm_authorize("init").out, "1\n");
  EXPECT_TRUE(journal_of("libzorvinterpreter").empty());
  EXPECT_EQ(journal_of("libzorv_devctl").size(), 2u);
  EXPECT_TRUE(sm_enabled(false));
  EXPECT_FALSE(sm_enabled(true));
}

// Clearing goes on past every step that fails, each logged: files already gone
// and a zive policy whose directory is missing. Installing stops at the first
// template that fails, keeps what it did before, compiles nothing and replies 1.
TEST_F(MethodsOnBus, SmSwitchStepsThatFail) {
  install_sm_authorize();
  sandbox::write_file(kWybScene, scene_text("wyb_defender", true));
  sandbox::write_file(kSmTemplate, scene_text("sm", false));
  stdfs::remove_all("/etc/pexar/zive");
  for (const auto& f : {kSmScene, kSmZiveScene, kSmPolicy, kSmZivePolicy}) ::unlink(f.c_str());

  sandbox::SyslogCatcher log;
  sandbox::clear_journal();
  EXPECT_EQ(sm_authorize("clear").out, "0\n");
  EXPECT_FALSE(sm_enabled(false));
  const std::string lines[] = {"failed to remove sm json: ", "failed to remove sm policy: ",
                               "failed to remove sm zive json: ", "failed to remove sm zive policy: ",
                               "failed to remove sm zive legacy policy: "};
  for (const auto& line : lines) EXPECT_EQ(lines_starting(log, 3, line).size(), 1u) << line;
  EXPECT_FALSE(exists(kZive));
  EXPECT_EQ(journal_of("libzorvinterpreter"), std::vector<std::string>{"compileInitPolicy"});

  // The zive template is missing: the sm scene and its policy are in place, the
  // zive scene is not, and nothing is compiled.
  sandbox::clear_journal();
  EXPECT_EQ(sm_authorize("init").out, "1\n");
  EXPECT_EQ(sandbox::read_file(kSmScene), scene_text("sm", false));
  EXPECT_TRUE(exists(kSmPolicy));
  EXPECT_FALSE(exists(kSmZiveScene));
  EXPECT_FALSE(exists(kSmZivePolicy));
  EXPECT_TRUE(journal_of("libzorvinterpreter").empty());
  EXPECT_EQ(await_lines(log, 3, "failed to init policy: ").size(), 1u);
  EXPECT_TRUE(sm_enabled(false));
}

// A framework call that never returns (the status stand-in reading a pipe nobody
// writes) holds no worker: once its wait is over the query is answered as a failed
// call (no number, which would read as a framework status), further calls of that
// function fail at once without being made while other methods answer, and once
// the call has returned the function is called again.
TEST_F(MethodsOnBus, AFrameworkCallThatNeverReturnsHoldsNoWorker) {
  const std::string status = "/sys/kernel/security/zorv/status";
  for (const char* f : {"/run/zorv-standin/state/zorv_status.current", "/run/zorv-standin/state/zorv_status.permanent"})
    ::unlink(f);
  ::unlink(status.c_str());
  ASSERT_EQ(::mkfifo(status.c_str(), 0644), 0);
  sandbox::SyslogCatcher log;
  sandbox::clear_journal();
  const std::string failed = "error org.freedesktop.DBus.Error.Failed: the framework status could not be read\n";
  EXPECT_EQ(client({"ZorvGetStatus"}).out, failed);
  EXPECT_EQ(lines_starting(log, 3, "zorv_get_status: zorv_get_status did not return within 10 s").size(), 1u);

  std::vector<std::future<sandbox::RunResult>> more;
  for (int i = 0; i < 8; ++i) more.push_back(std::async(std::launch::async, [] { return client({"ZorvGetStatus"}); }));
  for (auto& f : more) EXPECT_EQ(f.get().out, failed);
  EXPECT_EQ(lines_starting(log, 3, "zorv_get_status: zorv_get_status has not returned from an earlier call").size(), 8u);
  // The call left behind writes its journal line on its own thread; the later
  // calls were refused without one.
  sandbox::await_journal("libzorv_status zorv_get_status");
  EXPECT_EQ(journal_of("libzorv_status"), std::vector<std::string>{"zorv_get_status"});
  EXPECT_EQ(client({"IsSmEnabled", "b:false"}).out, "b false\n");

  // The pipe gets a writer and the call returns; the path then holds a plain file.
  const int fifo = ::open(status.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0) << std::strerror(errno);
  sandbox::write_file("/sys/kernel/security/zorv/status.new", "1\n");
  ASSERT_EQ(::rename("/sys/kernel/security/zorv/status.new", status.c_str()), 0);
  ASSERT_EQ(::write(fifo, "1\n", 2), 2);
  ::close(fifo);
  std::string answer;
  for (int i = 0; i < 2000 && answer != "i 1\n"; ++i) {
    answer = client({"ZorvGetStatus"}).out;
    if (answer != "i 1\n") std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, "i 1\n");
}

// A template that is a pipe (or a device) fails the switch at once instead of
// holding it, and the switch lock with it.
TEST_F(MethodsOnBus, ATemplateThatIsAPipeFailsTheSwitchAtOnce) {
  install_sm_authorize();
  sandbox::write_file(kWybScene, scene_text("wyb_defender", true));
  sandbox::write_file(kSmZiveTemplate, scene_text("sm_zive", false));
  ASSERT_EQ(::mkfifo(kSmTemplate.c_str(), 0644), 0);
  EXPECT_EQ(sm_authorize("clear").status, 0);
  sandbox::SyslogCatcher log;
  EXPECT_EQ(sm_authorize("init").out, "1\n");
  EXPECT_FALSE(exists(kSmScene));
  EXPECT_FALSE(await_lines(log, 3, "failed to init policy: ").empty());
  // The lock is free again: the next switch runs.
  EXPECT_EQ(sm_authorize("clear").out, "0\n");
}

// While one switch waits (the device-control stand-in reads its scripted result
// from a pipe nobody writes yet), the readers answer at once and a second switch
// waits for the first to end.
TEST_F(MethodsOnBus, SwitchesRunOneAtATimeWhileReadersAnswer) {
  install_sm_authorize();
  sandbox::write_file(kWybScene, scene_text("wyb_defender", true));
  sandbox::write_file(kSmTemplate, scene_text("sm", false));
  sandbox::write_file(kSmZiveTemplate, scene_text("sm_zive", false));
  stdfs::create_directories("/etc/pexar/zive");
  EXPECT_EQ(sm_authorize("clear").status, 0);
  const std::string gate = "/run/zorv-standin/results/devctl_remove_perm";
  stdfs::create_directories("/run/zorv-standin/results");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0644), 0);
  sandbox::clear_journal();
  sandbox::SyslogCatcher log;

  auto init = std::async(std::launch::async, [] { return sm_authorize("init"); });
  // The first switch is at its first device call once the pipe has a reader.
  int fifo = pexar::sandbox::open_pipe_writer(gate, std::chrono::seconds(30));
  ASSERT_GE(fifo, 0) << "InitSmPolicy never reached its device calls";

  EXPECT_FALSE(sm_enabled(false));
  EXPECT_FALSE(sm_enabled(true));
  EXPECT_EQ(client({"GetBoxRecordedStatus"}).out, "b false\n");

  auto clear = std::async(std::launch::async, [] { return sm_authorize("clear"); });
  EXPECT_FALSE(await_lines(log, 6, "clear_sm_policy sender info: ").empty());

  // Two results: the first call takes one and leaves the other in a plain file.
  ASSERT_EQ(::write(fifo, "0\n0\n", 4), 4);
  ::close(fifo);
  EXPECT_EQ(init.get().out, "0\n");
  EXPECT_EQ(clear.get().out, "0\n");

  // The clear ran after the init had finished: its device calls follow the
  // init's compile.
  std::vector<std::string> order;
  for (const auto& line : sandbox::journal())
    if (line.starts_with("libzorv_devctl ") || line.starts_with("libzorvinterpreter "))
      order.push_back(line.substr(0, line.find(" action=")));
  EXPECT_EQ(order, (std::vector<std::string>{
                       "libzorv_devctl devctl_remove_perm", "libzorv_devctl devctl_remove_perm",
                       "libzorvinterpreter compileInitPolicy", "libzorv_devctl devctl_add_perm",
                       "libzorv_devctl devctl_add_perm", "libzorvinterpreter compileInitPolicy"}));
  EXPECT_FALSE(sm_enabled(false));
  EXPECT_FALSE(exists(kSmScene));
}

}  // namespace
