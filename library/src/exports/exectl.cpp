// The C exports of execution control.
#include <pexar_scene.h>

#include <pexar/exectl/strategy.hpp>

using pexar::lib::system_services;
namespace exectl = pexar::exectl;

int pexar_scene_exectl_set_strategy(int strategy) noexcept {
  return exectl::set_strategy(system_services(), exectl::kVerificationStrategy, strategy);
}
int pexar_scene_exectl_get_strategy(void) noexcept {
  return exectl::get_strategy(system_services(), exectl::kVerificationStrategy);
}
int pexar_scene_exectl_set_temporaryctl_strategy(int strategy) noexcept {
  return exectl::set_strategy(system_services(), exectl::kTemporaryFilesStrategy, strategy);
}
int pexar_scene_exectl_get_temporaryctl_strategy(void) noexcept {
  return exectl::get_strategy(system_services(), exectl::kTemporaryFilesStrategy);
}
