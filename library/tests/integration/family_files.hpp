// The files every family's end-to-end test starts from, written in the sandbox.
#pragma once

#include <string>

#include <pexar/sandbox/testkit.hpp>

namespace pexar::familytest {

// The global scene, `scene` (a file of the test data in `data`) as the default
// scene, the caller policy with `program` listed in its default entry, and an
// empty daemon configuration.
inline void install_scene_files(const std::string& data, const std::string& scene, const std::string& program) {
  namespace sb = pexar::sandbox;
  auto read = [&](const std::string& name) { return sb::read_file(data + "/" + name).value_or("<missing>"); };
  sb::write_file("/etc/pexar-scene/scene/pexar-global.json", read("pexar-global.json"));
  sb::write_file("/etc/pexar-scene/scene/wyb-defender.json", read(scene));
  std::string callers = read("policy_caller.json");
  const std::string empty = "\"programs\": []";
  callers.replace(callers.find(empty), empty.size(), "\"programs\": [\"" + program + "\"]");
  sb::write_file("/etc/pexar-scene/policy_caller.json", callers);
  sb::write_file("/etc/pexar-scene/config.json", "{}");
}

}  // namespace pexar::familytest
