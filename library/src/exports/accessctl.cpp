// The C exports that read the access-control lists (their changes are plain list
// exports, in lists.cpp).
#include <pexar_scene.h>

#include "list_exports.hpp"

using namespace pexar::lib::exports;

char** pexar_scene_accessctl_get_all_caller(int* count) noexcept {
  return value_get<"accessctl_get_all_caller">(count);
}
char** pexar_scene_accessctl_get_all_callee(int* count) noexcept {
  return value_get<"accessctl_get_all_callee">(count);
}
