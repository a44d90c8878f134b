/*
 * Times two lower bounds for a scene edit. EditFloor::round reads and parses the scene, toggles
 * the filectl module, regenerates the JSON and the policy, writes both atomically under kFloorDir,
 * and keeps the texts and encoded change lists. BusFloor forks a child that serves the bus name
 * through a fallback handler, and waits until that name has an owner. Each of its rounds then
 * opens one connection and sends LoadJson, SaveJson and SavePolicy, with the saves carrying what
 * the EditFloor kept from its last round.
 */
#include "floor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <pexar/bus/payloads.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

#include "bench_env.hpp"

namespace pexar::bench {

namespace {

// Policy generation gets a box source that always reports nothing recorded and accepts any set, so
// it consults nothing outside the process.
struct NoBoxes final : policygen::BoxStateSource {
  Result<bool> get_box_recorded_status() override { return false; }
  Result<void> set_box_recorded_status(bool) override { return {}; }
};

// Drops the generator's log lines so they add nothing to the measured time.
struct NoLog final : policygen::LogSink {
  void write(int, std::string_view) override {}
};

// Views the string's bytes without copying, so the view is valid only while `text` lives
// unchanged.
bus::ByteView as_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const auto kTimeout = std::chrono::seconds(60);

// The receiver: takes the service's name on its bus and answers LoadJson with
// `reply` and the saves with 0, reading their arrays in place.
int receive(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The buffer lives in serve's frame, which lasts for the child's whole life because serve never
  // returns.
  const auto* reply = static_cast<const bus::Bytes*>(userdata);
  const std::string_view member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
  if (member == "LoadJson") {
    sd_bus_message* r = nullptr;
    if (sd_bus_message_new_method_return(m, &r) < 0) return -ENOMEM;
    // Adopting `r` releases the reply when this scope ends, including on the early return after a
    // failed append.
    bus::Message owned = bus::Message::adopt(r);
    if (sd_bus_message_append_array(r, 'y', reply->data(), reply->size()) < 0) return -ENOMEM;
    return sd_bus_send(nullptr, r, nullptr);
  }
  // Any other member is taken as a save: a path, then its byte arrays (one for SaveJson, three for
  // SavePolicy), each located in place rather than copied.
  const char* path = nullptr;
  if (sd_bus_message_read_basic(m, 's', &path) < 0) return -EINVAL;
  std::size_t arrays = 0;
  for (;;) {
    const void* p = nullptr;
    std::size_t n = 0;
    if (sd_bus_message_read_array(m, 'y', &p, &n) <= 0) break;
    ++arrays;
  }
  // Answers 0 only if at least one array was read, otherwise 1, which BusFloor::round treats as a
  // failure.
  return sd_bus_reply_method_return(m, "i", arrays > 0 ? 0 : 1);
}

// Runs only in the forked child and exits with 2, 3 or 4 on a failed connect, handler registration
// or name request.
[[noreturn]] void serve(const std::string& address, std::size_t reply_size) {
  auto conn = bus::Connection::connect(address);
  if (!conn) ::_exit(2);
  bus::Bytes reply(reply_size, 'x');
  // A fallback at "/" catches calls to any object path.
  if (sd_bus_add_fallback(conn->get(), nullptr, "/", receive, &reply) < 0) ::_exit(3);
  if (!conn->request_name(bus::kServiceName)) ::_exit(4);
  for (;;) {
    int r = sd_bus_process(conn->get(), nullptr);
    if (r < 0) ::_exit(0);
    // A zero from sd_bus_process means nothing is queued, so the loop blocks with no timeout until
    // traffic arrives.
    if (r == 0 && sd_bus_wait(conn->get(), UINT64_MAX) < 0) ::_exit(0);
  }
}

}  // namespace

EditFloor::EditFloor(std::string scene_path)
    : scene_path_(std::move(scene_path)),
      scene_out_(kFloorDir + "/floor.json"),
      policy_out_(kFloorDir + "/floor.json.policy") {
  ::mkdir(kFloorDir.c_str(), 0755);
}

double EditFloor::round() {
  const auto start = Clock::now();
  auto text = fs::read_file(scene_path_);
  if (!text) fail("floor: cannot read " + scene_path_);
  auto scene = scene::read_policy_json(*text);
  if (!scene) fail("floor: the scene does not read: " + scene.error().short_form());
  scene::Module* module = scene->find_module("filectl");
  if (!module) fail("floor: no filectl module");
  // Flipping every round makes each round a real change; the first round enables the module.
  enabled_ = !enabled_;
  module->enabled = enabled_;
  module->enable_dyn_changed = true;
  auto written = scene::write_policy_json(*scene);
  NoBoxes boxes;
  NoLog log;
  auto generated = policygen::generate_policy(*scene, boxes, log);
  if (!written || !generated) fail("floor: cannot write or generate the scene");
  if (!fs::write_file_atomic(scene_out_, *written) || !fs::write_file_atomic(policy_out_, generated->text))
    fail("floor: cannot replace the files");
  // The clock stops once both files are replaced, so storing the texts and encoding the change
  // lists are not timed.
  const double ms = ms_since(start);
  scene_text_ = std::move(*written);
  policy_text_ = std::move(generated->text);
  dyn_vars_ = bus::encode_dyn_vars(generated->dyn_vars);
  sections_ = bus::encode_section_changes(generated->section_changes);
  return ms;
}

BusFloor::BusFloor(const std::string& address, std::size_t load_reply_size, const EditFloor& floor)
    : address_(address), load_reply_size_(load_reply_size), floor_(floor) {
  receiver_ = ::fork();
  if (receiver_ < 0) fail("fork");
  if (receiver_ == 0) serve(address_, load_reply_size_);
  // Ready once the receiver owns the name.
  for (int i = 0; i < 12000; ++i) {
    auto conn = bus::Connection::connect(address_);
    if (conn) {
      auto owner = bus::call_method<std::string>(*conn, {"org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                         "org.freedesktop.DBus"},
                                                 "GetNameOwner", kTimeout, std::string(bus::kServiceName));
      if (owner) return;
    }
    int status = 0;
    // A child that has already exited fails at once instead of waiting out the loop.
    if (::waitpid(receiver_, &status, WNOHANG) == receiver_) fail("the bus floor's receiver ended");
    ::usleep(10000);
  }
  fail("the bus floor's receiver did not take its name");
}

BusFloor::~BusFloor() {
  // Only the parent holds a positive pid here, so only it signals and reaps the receiver.
  if (receiver_ > 0) {
    ::kill(receiver_, SIGTERM);
    ::waitpid(receiver_, nullptr, 0);
  }
}

double BusFloor::round() {
  const auto start = Clock::now();
  // A new connection each round keeps the connect cost inside the timing, as in an edit.
  auto conn = bus::Connection::connect(address_);
  if (!conn) fail("bus floor: connect: " + conn.error().to_string());
  const bus::CallTarget target;
  auto load = conn->new_method_call(target.destination, target.path, target.interface, "LoadJson");
  if (!load || !load->append(std::string("/etc/pexar-scene/scene/bench.json"))) fail("bus floor: LoadJson");
  auto loaded = conn->call(*load, kTimeout);
  if (!loaded) fail("bus floor: LoadJson: " + loaded.error().to_string());
  auto reply = loaded->read_value("ay");
  // The reply must be exactly the size the receiver was built with.
  if (!reply || bus::bytes_of(*reply)->size() != load_reply_size_) fail("bus floor: LoadJson reply");
  auto saved = bus::call_method<std::int32_t>(*conn, target, "SaveJson", kTimeout, "/etc/pexar-scene/scene/bench.json",
                                              as_bytes(floor_.scene_text()));
  if (!saved || *saved != 0) fail("bus floor: SaveJson");
  auto policy = bus::call_method<std::int32_t>(*conn, target, "SavePolicy", kTimeout, "/etc/zorv/policy/bench.json.policy",
                                               as_bytes(floor_.policy_text()), bus::ByteView(floor_.dyn_vars()),
                                               bus::ByteView(floor_.sections()));
  if (!policy || *policy != 0) fail("bus floor: SavePolicy");
  return ms_since(start);
}

std::size_t BusFloor::bytes_moved() const {
  // Counts only the five payloads, not paths or message headers.
  return load_reply_size_ + floor_.scene_text().size() + floor_.policy_text().size() + floor_.dyn_vars().size() +
         floor_.sections().size();
}

}  // namespace pexar::bench
