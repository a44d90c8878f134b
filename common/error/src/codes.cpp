/*
 * Maps SceneError kinds to C codes through the header's table; a chain's code comes from its root
 * layer alone, and any other root gives 1.
 */
#include <pexar/error/codes.hpp>

namespace pexar {

int scene_error_code(SceneErrorKind kind) {
  auto i = static_cast<int>(kind);
  return i >= 0 && i < kSceneErrorKindCount ? kSceneErrorCodes[static_cast<size_t>(i)] : 1;
}

int root_cause_code(const Error& e) {
  auto kind = e.root_scene_kind();
  return kind ? scene_error_code(*kind) : 1;
}

std::string error_chain_line(const Error& e) { return e.short_form(); }

}  // namespace pexar
