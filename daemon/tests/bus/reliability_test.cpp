// What the daemon's files survive and what odd files do to it: kills at random
// moments during concurrent saves, overlapping writers of one file, FIFOs, devices
// and huge files where it reads, the in-place strategy state, and the removal of
// stale temporary files when it starts.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;
using pexar::bustest::DaemonProcess;
using pexar::bustest::PrivateBus;
namespace fs = std::filesystem;

namespace {

// A call that hangs fails at this limit instead of holding the test for good.
using pexar::bustest::kCallLimit;

const std::string kSceneDir = "/etc/pexar-scene/scene";
const std::string kPolicyDir = "/etc/zorv/policy";
const std::string kConfig = "/etc/pexar-scene/config.json";
const std::string kControl = "/etc/vdexectl/.control";
const std::vector<std::string> kWrittenDirs = {"/etc/pexar-scene", kSceneDir, kPolicyDir, "/etc/vdexectl"};

bus::Result<std::int32_t> status_call(const char* member, const auto&... args) {
  return bus::call_once<std::int32_t>({}, member, kCallLimit, args...);
}
// The reply code, or -1000 when the call itself failed.
std::int32_t code(const bus::Result<std::int32_t>& r) { return r ? *r : -1000; }
bus::Bytes bytes_of(const std::string& s) { return bus::Bytes(s.begin(), s.end()); }

// Temporary names of the writers' pattern (".<name>.tmp-XXXXXX") in the directories the daemon writes.
std::vector<std::string> temporaries() {
  std::vector<std::string> found;
  for (const auto& dir : kWrittenDirs) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.size() > 11 && name[0] == '.' && name.compare(name.size() - 11, 5, ".tmp-") == 0)
        found.push_back(e.path().string());
    }
  }
  return found;
}

// Threads of `pid` that sit in a file open or read (x86-64 numbers: read 0, open 2,
// pread64 17, readv 19, openat 257): where a FIFO or a device would hold a reader.
std::set<std::string> threads_in_file_calls(pid_t pid) {
  std::set<std::string> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& t : fs::directory_iterator(tasks)) {
    auto call = sandbox::read_file(t.path().string() + "/syscall");
    if (!call || call->empty() || !std::isdigit(static_cast<unsigned char>((*call)[0]))) continue;
    const long nr = std::strtol(call->c_str(), nullptr, 10);
    if (nr == 0 || nr == 2 || nr == 17 || nr == 19 || nr == 257) out.insert(t.path().filename().string() + ": " + *call);
  }
  return out;
}

// A content that tells which writer and which version it is, and is long enough to
// take a while to write.
std::string versioned(const std::string& who, int version, std::size_t size) {
  std::string head = who + " version " + std::to_string(version) + "\n";
  return head + std::string(size - head.size(), static_cast<char>('a' + version % 26));
}

}  // namespace

// The daemon killed with SIGKILL at random moments while scene files, policy files
// and the configuration are being saved by several callers at once: every file is
// always one whole content, and a restarted daemon leaves no temporary behind.
// The seed decides what each caller saves and after how many answered saves each
// kill comes, so a seed replays a run up to what the callers have in flight.
TEST(DaemonCrash, KillsDuringConcurrentSavesLeaveWholeFilesAndNoTemporary) {
  const char* seed_env = std::getenv("PEXAR_CRASH_SEED");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 20261214u;
  RecordProperty("seed", static_cast<int>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (PEXAR_CRASH_SEED repeats a run)");
  constexpr int kKills = 110;
  constexpr unsigned kMaxSavesBeforeKill = 6;
  constexpr int kVersions = 4;
  constexpr std::size_t kSize = 192 * 1024;

  struct Target {
    std::string path;
    const char* member;  // SaveJson or SaveConvertPolicy
  };
  const std::vector<Target> targets = {
      {kSceneDir + "/crash-a.json", "SaveJson"},
      {kSceneDir + "/crash-b.json", "SaveJson"},
      {kPolicyDir + "/crash-a.json.policy", "SaveConvertPolicy"},
      {kPolicyDir + "/crash-b.json.policy", "SaveConvertPolicy"},
  };
  auto size_of = [&](int version) { return kSize + static_cast<std::size_t>(version) * 4096; };
  for (const auto& t : targets) sandbox::write_file(t.path, versioned(t.path, 0, size_of(0)));
  sandbox::write_file(kConfig, "{\"box_enabled\": false}");

  auto check_files = [&](int kill) {
    for (const auto& t : targets) {
      auto text = sandbox::read_file(t.path);
      ASSERT_TRUE(text) << t.path << " after kill " << kill;
      const auto nl = text->find('\n');
      const std::string head = text->substr(0, nl);
      const int version = head.empty() ? -1 : head.back() - '0';
      ASSERT_TRUE(version >= 0 && version < kVersions && *text == versioned(t.path, version, size_of(version)))
          << t.path << " is no whole content after kill " << kill << " (" << text->size() << " bytes)";
    }
    auto config = sandbox::read_file(kConfig);
    ASSERT_TRUE(config) << "after kill " << kill;
    auto parsed = nlohmann::json::parse(*config, nullptr, false);
    ASSERT_TRUE(!parsed.is_discarded() && parsed["box_enabled"].is_boolean())
        << "config after kill " << kill << ": " << *config;
  };

  PrivateBus bus;
  std::mutex mu;
  std::condition_variable cv;
  bool up = false, stop = false;
  long answered = 0;  // saves answered 0, guarded by mu
  auto writer = [&](int id) {
    std::mt19937 rng(seed + static_cast<unsigned>(id));
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return up || stop; });
        if (stop) return;
      }
      std::int32_t r;
      if (id == 0) {
        r = code(status_call("SetBoxRecordedStatus", static_cast<bool>(rng() & 1)));
      } else {
        const auto& t = targets[rng() % targets.size()];
        const int version = static_cast<int>(rng() % kVersions);
        const bus::Bytes data = bytes_of(versioned(t.path, version, size_of(version)));
        r = t.member == std::string("SaveJson") ? code(status_call(t.member, t.path, data))
                                                : code(status_call(t.member, t.path, data, false));
      }
      if (r == 0) {
        std::lock_guard lock(mu);
        ++answered;
        cv.notify_all();
      }
    }
  };
  std::vector<std::thread> writers;
  for (int id = 0; id < 6; ++id) writers.emplace_back(writer, id);

  std::mt19937 rng(seed);
  std::size_t temporaries_seen = 0;
  for (int kill = 0; kill < kKills && !HasFatalFailure(); ++kill) {
    std::optional<DaemonProcess> daemon;
    try {
      daemon.emplace(bus);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      break;
    }
    // The kill comes once this many more saves have been answered, while the
    // callers' further saves are under way.
    const long saves = 1 + static_cast<long>(rng() % kMaxSavesBeforeKill);
    std::unique_lock lock(mu);
    const long target = answered + saves;
    up = true;
    cv.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool running = true;
    while (answered < target && running && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      running = daemon->running();
      lock.lock();
      cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return answered >= target; });
    }
    up = false;
    const long got = answered - (target - saves);
    lock.unlock();
    // A failure here ends the kills; the callers are stopped below.
    if (got < saves) {
      ADD_FAILURE() << "only " << got << " of " << saves << " saves answered before kill " << kill
                    << (running ? "" : "; the daemon ended: " + daemon->output());
      break;
    }
    ::kill(daemon->pid(), SIGKILL);
    EXPECT_EQ(daemon->wait_for_exit(), std::optional<int>(128 + SIGKILL));
    daemon.reset();
    temporaries_seen += temporaries().size();
    check_files(kill);
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  for (auto& w : writers) w.join();
  RecordProperty("answered_saves", static_cast<int>(answered));
  RecordProperty("temporaries_left_by_kills", static_cast<int>(temporaries_seen));

  // A restart clears whatever a kill left between naming and renaming.
  DaemonProcess last(bus);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  check_files(kKills);
}

// The daemon killed with SIGKILL at varying points of a failing change: the
// scene saved, then its policy save on the same connection refused by the
// framework's compile, and both files put back. After each restart no scene is
// ahead of its policy file: a scene that holds the change has a policy file
// that holds it too. Each kill comes once the compile was reached (the scene and
// the policy file both written), at a point that varies from round to round:
// 0.8 or 1.2 ms after the compile's refusal, or just after the first file the
// undo put back. What a kill hits depends on the scheduler; the verdict does
// not, as every point must leave the files so.
TEST(DaemonCrash, KillsDuringTheUndoOfAFailedChangeLeaveNoSceneAheadOfItsPolicyFile) {
  const std::string scene = kSceneDir + "/wyb-defender.json";
  const std::string policy = kPolicyDir + "/wyb-defender.json.policy";
  const std::string gate = "/run/zorv-standin/results/compileInitPolicy";
  constexpr int kRounds = 6;
  fs::create_directories(kPolicyDir);
  fs::create_directories("/run/zorv-standin/results");
  // The side files exist, so the save compiles once; status 0: it compiles all.
  sandbox::write_file(kPolicyDir + "/for_scene.policy", "default");
  sandbox::write_file(kPolicyDir + "/pexar-self-protect.json.policy", "self");
  sandbox::write_file("/sys/kernel/security/zorv/status", "0");
  std::string scene_was = "scene base", policy_was = "policy base";
  sandbox::write_file(scene, scene_was);
  sandbox::write_file(policy, policy_was);

  // The files after round `round`'s kill, read once the daemon has started again.
  std::map<std::string, int> left;  // how many kills left which state
  auto check_files = [&](int round) {
    const std::string scene_new = "scene " + std::to_string(round), policy_new = "policy " + std::to_string(round);
    const auto scene_is = sandbox::read_file(scene).value_or("<none>");
    const auto policy_is = sandbox::read_file(policy).value_or("<none>");
    SCOPED_TRACE("after kill " + std::to_string(round) + ": scene \"" + scene_is + "\", policy file \"" +
                 policy_is + "\"");
    ASSERT_TRUE(scene_is == scene_new || scene_is == scene_was);
    ASSERT_TRUE(policy_is == policy_new || policy_is == policy_was);
    EXPECT_FALSE(scene_is == scene_new && policy_is != policy_new) << "the scene is ahead of its policy file";
    ++left[std::string("kills_leaving_") + (scene_is == scene_new ? "changed" : "old") + "_scene_" +
           (policy_is == policy_new ? "changed" : "old") + "_policy"];
    scene_was = scene_is;
    policy_was = policy_is;
  };

  PrivateBus bus;
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    DaemonProcess daemon(bus);
    if (round > 0) check_files(round - 1);
    ::unlink(gate.c_str());
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    auto change = std::async(std::launch::async, [&] {
      auto conn = bus::Connection::open_system();
      if (!conn) return std::string("no connection: ") + conn.error().to_string();
      auto saved = bus::call_method<std::int32_t>(*conn, {}, "SaveJson", kCallLimit, scene,
                                                  bytes_of("scene " + std::to_string(round)));
      if (code(saved) != 0) return "SaveJson answered " + std::to_string(code(saved));
      bus::call_method<std::int32_t>(*conn, {}, "SavePolicy", kCallLimit, policy,
                                     bytes_of("policy " + std::to_string(round)), bus::Bytes{}, bus::Bytes{});
      return std::string();
    });
    auto change_ended = [&] { return change.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    // The compile waits at the gate; the test holds its writing end.
    int held = -1;
    ASSERT_TRUE(sandbox::await([&] { return (held = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                               pexar::bustest::kStartLimit, [&] { return daemon.running() && !change_ended(); }))
        << "the policy save never reached its compile: " << (change_ended() ? change.get() : daemon.output());
    const int events = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    for (const auto& dir : {kSceneDir, kPolicyDir}) ::inotify_add_watch(events, dir.c_str(), IN_MOVED_TO | IN_DELETE);
    EXPECT_EQ(::write(held, "1\n", 2), 2);
    ::close(held);
    // The point of the kill: in one round of three some time after the refusal
    // (the undo begins about a millisecond later), in the others just after the
    // undo put back its first file, at once or a little later. The events are
    // looked for without sleeping, so the kill follows the first one closely.
    const auto after = std::chrono::microseconds(round % 3 == 0 ? 800 + 400 * (round / 3) : 20 * (round % 3 - 1));
    if (round % 3 != 0) {
      alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
      for (bool put_back = false; !put_back && !change_ended();)
        for (ssize_t n, at; (n = ::read(events, buffer, sizeof buffer)) > 0;)
          for (at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            const std::string name = e->len ? e->name : "";
            put_back = put_back || name == "wyb-defender.json" || name == "wyb-defender.json.policy";
          }
    }
    for (const auto kill_at = std::chrono::steady_clock::now() + after; std::chrono::steady_clock::now() < kill_at;) {
    }
    ::kill(daemon.pid(), SIGKILL);
    EXPECT_EQ(daemon.wait_for_exit(), std::optional<int>(128 + SIGKILL));
    ::close(events);
    EXPECT_EQ(change.get(), "") << "round " << round;
  }
  DaemonProcess last(bus);
  check_files(kRounds - 1);
  for (const auto& [state, kills] : left) RecordProperty(state, kills);
}

using Files = DaemonOnBusTest;

// Fifty callers save the same scene at the same moment: the file ends as one of
// them wrote it, whole, and no temporary remains.
TEST_F(Files, FiftyOverlappingWritersOfOneSceneLeaveOneWholeContent) {
  const std::string path = kSceneDir + "/shared.json";
  constexpr int kWriters = 50;
  std::latch start(kWriters);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] {
      const bus::Bytes data = bytes_of(versioned("writer " + std::to_string(i), i, 64 * 1024 + static_cast<std::size_t>(i) * 97));
      start.arrive_and_wait();
      auto r = status_call("SaveJson", path, data);
      if (code(r) == 0) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  auto text = sandbox::read_file(path);
  ASSERT_TRUE(text);
  bool whole = false;
  for (int i = 0; i < kWriters; ++i)
    whole = whole || *text == versioned("writer " + std::to_string(i), i, 64 * 1024 + static_cast<std::size_t>(i) * 97);
  EXPECT_TRUE(whole) << text->substr(0, 40) << "... (" << text->size() << " bytes)";
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// A FIFO, a device or a huge file wherever the service reads gets a clear answer
// at once, and no thread is left in an open or a read.
TEST_F(Files, FifosDevicesAndHugeFilesAreRefusedWithoutHoldingAThread) {
  sandbox::SyslogCatcher log;
  const std::string fifo = "/etc/pexar-scene/odd.fifo", zero = "/etc/pexar-scene/zero.dev",
                    big = "/etc/pexar-scene/big.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mknod(zero.c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0) << "a /dev/zero of its own";
  sandbox::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), off_t{80} << 20), 0) << "sparse: over every cap, costs nothing";

  struct Case {
    std::string file, failure;
  };
  const Case cases[] = {{fifo, "1 not a regular file"}, {zero, "1 not a regular file"}, {big, "3 reply too large for the bus"}};
  for (const auto& c : cases) {
    // LoadJson of the file itself, three times over (each once held a thread for good).
    for (int i = 0; i < 3; ++i) {
      auto r = load_json(c.file);
      ASSERT_TRUE(r.has_value()) << c.file << ": " << r.error().to_string();
      EXPECT_EQ(failure_of(*r), c.failure) << c.file;
    }
    // The configuration behind GetBoxRecordedStatus and SetBoxRecordedStatus.
    fs::remove(kConfig);
    fs::create_symlink(c.file, kConfig);
    auto get = bus::call_once<bool>({}, "GetBoxRecordedStatus", kCallLimit);
    ASSERT_TRUE(get.has_value()) << c.file << ": " << get.error().to_string();
    EXPECT_FALSE(*get);
    auto set = status_call("SetBoxRecordedStatus", true);
    ASSERT_TRUE(set.has_value()) << c.file << ": " << set.error().to_string();
    EXPECT_EQ(*set, 1) << c.file;
    // The caller policy file, read for the sm scene.
    fs::remove("/etc/pexar-scene/policy_caller.json");
    fs::create_symlink(c.file, "/etc/pexar-scene/policy_caller.json");
    sandbox::write_file(kSceneDir + "/sm.json", "{}");
    auto sm = load_json(kSceneDir + "/sm.json");
    ASSERT_TRUE(sm.has_value()) << c.file << ": " << sm.error().to_string();
    EXPECT_EQ(failure_of(*sm).substr(0, 2), "3 ") << c.file;
  }
  EXPECT_FALSE(await_lines(log, 3, "load_json: failed to load: not a regular file").empty());

  // Nothing waits in a read: a stuck reader is still there after a full round
  // trip through the service; a passing read is long done by then.
  auto stuck = threads_in_file_calls(daemon_->pid());
  auto alive = bus::call_once<bool>({}, "IsSmEnabled", kCallLimit, false);
  EXPECT_TRUE(alive.has_value());
  std::set<std::string> still;
  for (const auto& t : threads_in_file_calls(daemon_->pid()))
    if (stuck.count(t)) still.insert(t);
  EXPECT_EQ(still, std::set<std::string>{});
}

// The execution-control state file is rewritten in place, as the framework may
// hold it open or watch it: same inode and mode, never through a link, and a FIFO
// there is refused at once.
TEST_F(Files, StrategyStateIsWrittenInPlaceIntoARegularFileOnly) {
  auto update = [](const std::string& data) { return status_call("UpdateExectlStrategyState", kControl, data); };
  fs::create_directories("/etc/vdexectl");
  sandbox::write_file(kControl, "a much longer old state");
  ::chmod(kControl.c_str(), 0640);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(kControl.c_str(), &before), 0);
  EXPECT_EQ(code(update("new")), 0);
  ASSERT_EQ(::stat(kControl.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "written in place, not replaced";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(sandbox::read_file(kControl), "new");


  sandbox::write_file("/etc/vdexectl/target", "keep");
  fs::remove(kControl);
  fs::create_symlink("/etc/vdexectl/target", kControl);
  EXPECT_EQ(code(update("evil")), 1);
  EXPECT_EQ(sandbox::read_file("/etc/vdexectl/target"), "keep");
  EXPECT_TRUE(fs::is_symlink(kControl));

  fs::remove(kControl);
  ASSERT_EQ(::mkfifo(kControl.c_str(), 0600), 0);
  EXPECT_EQ(code(update("x")), 1);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Temporaries that a crash left are removed when the service starts: only names
// of the writers' own pattern, only regular files.
TEST(DaemonStart, RemovesStaleTemporariesOfItsOwnWritersOnly) {
  std::vector<std::string> stale, kept;
  for (const auto& dir : kWrittenDirs) {
    fs::create_directories(dir);
    stale.push_back(dir + "/.x.json.tmp-a1b2c3");
    kept.push_back(dir + "/x.json.tmp-a1b2c3");
    kept.push_back(dir + "/.x.json.tmp-A1B2C3");
  }
  stale.push_back(kSceneDir + "/.sm.json.tmp-zzzzzz");
  for (const auto& p : stale) sandbox::write_file(p, "left by a crash");
  for (const auto& p : kept) sandbox::write_file(p, "someone else's");
  fs::create_directory(kSceneDir + "/.dir.tmp-abcdef");

  sandbox::SyslogCatcher log;
  PrivateBus bus;
  DaemonProcess daemon(bus);
  for (const auto& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(kSceneDir + "/.dir.tmp-abcdef"));
  EXPECT_EQ(await_lines(log, 6, "removed 2 stale temporary file(s) in " + kSceneDir).size(), 1u);
}
