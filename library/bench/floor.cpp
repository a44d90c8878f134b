#include "floor.hpp"

#include <pexar/fs/file.hpp>
#include <pexar/policygen/generator.hpp>
#include <pexar/scene/scene_json.hpp>

#include "bench_env.hpp"

namespace pexar::bench {

namespace {

struct NoBoxes final : policygen::BoxStateSource {
  Result<bool> get_box_recorded_status() override { return false; }
  Result<void> set_box_recorded_status(bool) override { return {}; }
};

struct NoLog final : policygen::LogSink {
  void write(int, std::string_view) override {}
};

}  // namespace

EditFloor::EditFloor(std::string scene_path, std::string scene_out, std::string policy_out)
    : scene_path_(std::move(scene_path)), scene_out_(std::move(scene_out)), policy_out_(std::move(policy_out)) {}

double EditFloor::round() {
  const auto start = Clock::now();
  auto text = fs::read_file(scene_path_);
  if (!text) fail("floor: cannot read " + scene_path_);
  auto scene = scene::read_policy_json(*text);
  if (!scene) fail("floor: the scene does not read: " + scene.error().short_form());
  scene::Module* module = scene->find_module("filectl");
  if (!module) fail("floor: no filectl module");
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
  return ms_since(start);
}

}  // namespace pexar::bench
