// The C exports of the static-measurement check points.
#include <pexar_scene.h>

#include <pexar/static_measure/checkpoint.hpp>

using pexar::lib::system_services;
namespace measure = pexar::static_measure;

// Each export hands its argument unchanged to the static-measure module on system_services(),
// which reaches the real daemon and this process, and returns that module's answer as its own.
int pexar_scene_static_measure_add_by_checkpoint(int checkpoint) noexcept {
  return measure::add_by_checkpoint(system_services(), checkpoint);
}
int pexar_scene_static_measure_remove_by_checkpoint(int checkpoint) noexcept {
  return measure::remove_by_checkpoint(system_services(), checkpoint);
}
// The array and the count written through `count` both come from policy_for_checkpoint, unchanged.
char** pexar_scene_static_measure_get_policy_for_checkpoint(int* count) noexcept {
  return measure::policy_for_checkpoint(system_services(), count);
}
