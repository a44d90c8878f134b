// The in-process floor of adding one USB device, as a whole process: read the
// stored scene, parse it, add the device to the disable list, write the JSON,
// generate the policy and replace both files atomically (in a directory of their
// own on the same file system as the real ones).
//
//   add_device_floor SCENE_FILE VENDOR PRODUCT SERIAL     exit 0 when done
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <pexar/fs/file.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

namespace {

struct NoBoxes final : pexar::policygen::BoxStateSource {
  pexar::Result<bool> get_box_recorded_status() override { return false; }
  pexar::Result<void> set_box_recorded_status(bool) override { return {}; }
};

struct NoLog final : pexar::policygen::LogSink {
  void write(int, std::string_view) override {}
};

int fail(const char* what) {
  std::fprintf(stderr, "add_device_floor: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return fail("usage: add_device_floor SCENE_FILE VENDOR PRODUCT SERIAL");
  const std::string dir = "/etc/pexar-bench-floor";
  ::mkdir(dir.c_str(), 0755);
  auto text = pexar::fs::read_file(argv[1]);
  if (!text) return fail("cannot read the scene");
  auto scene = pexar::scene::read_policy_json(*text);
  if (!scene) return fail("the scene does not read");
  pexar::scene::Module* devctl = scene->find_module("devctl");
  pexar::scene::Variable* list = devctl ? devctl->find_variable("pvid_disable_list") : nullptr;
  auto* devices = list ? list->value.get_if<pexar::scene::VariableKind::Pvid>() : nullptr;
  if (devices == nullptr) return fail("no disable list");
  pexar::scene::Pvid device;
  device.usb_type = 8;
  device.vid = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 16));
  device.pid = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 16));
  device.serial = argv[4];
  devices->push_back(device);
  devctl->enable_dyn_changed = true;
  devctl->section_changed = true;
  auto written = pexar::scene::write_policy_json(*scene);
  NoBoxes boxes;
  NoLog log;
  auto generated = pexar::policygen::generate_policy(*scene, boxes, log);
  if (!written || !generated) return fail("cannot write or generate the scene");
  if (!pexar::fs::write_file_atomic(dir + "/floor.json", *written) ||
      !pexar::fs::write_file_atomic(dir + "/floor.json.policy", generated->text))
    return fail("cannot replace the files");
  return 0;
}
