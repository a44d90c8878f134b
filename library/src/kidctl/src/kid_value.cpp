// The kid value inside a scene, loaded for an edit or for reading.
#include <pexar/lib/lists.hpp>

#include "pexar/kidctl/kid.hpp"

namespace pexar::kidctl {

Result<void> edit_kid_value(Services& s, const std::string& scene_file,
                            const std::function<Result<void>(scene::Kid&)>& edit) {
  // Load, edit and save are separate steps. A failed load, a missing kid value or a failed edit
  // each returns before the save, so the scene file is left as it was.
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  auto kid = scene::kid_value_of_scene(*scene);
  if (!kid) return std::move(kid).error();
  if (auto edited = edit(**kid); !edited) return edited;
  // The kidctl module is marked changed only after the edit succeeds, just before the scene is
  // saved with its policy.
  scene->find_module("kidctl")->section_changed = true;
  return with_context(lib::save_scene_policy(s, scene_file, *scene), "when saving kid policy");
}

Result<scene::Kid> load_kid_value(Services& s, const std::string& scene_file) {
  auto scene = s.load_policy(scene_file);
  if (!scene) return std::move(scene).error();
  // std::as_const selects the read-only lookup. The kid value is returned as a copy.
  auto kid = scene::kid_value_of_scene(std::as_const(*scene));
  if (!kid) return std::move(kid).error();
  return **kid;
}

}  // namespace pexar::kidctl
