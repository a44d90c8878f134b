// The installed header compiles as C++; every export is noexcept there.
#include <pexar_scene.h>

// noexcept only inspects the call without evaluating it, so the 0 and nullptr arguments just have
// to type-check and nothing runs.
static_assert(noexcept(pexar_scene_set_module_status(0, 0)));
static_assert(noexcept(pexar_scene_sm_add_authorized_caller(nullptr)));
static_assert(noexcept(pexar_scene_getstatus()));
// The constants must be compile-time values with these numbers for C++ callers.
static_assert(PEXAR_SCENE_MODULE_KIDCTL == 13 && PEXAR_SCENE_STATUS_NOTICE == 3);
static_assert(noexcept(pexar_scene_taskctl_exception_policy_free(nullptr, 0)));
static_assert(noexcept(pexar_scene_taskctl_multi_add_by_pid(nullptr, 0)));
static_assert(noexcept(pexar_scene_get_kid_policy(nullptr)));
static_assert(noexcept(pexar_scene_box_is_user_protected(nullptr)));
// Adding a permission flag or changing one breaks this until the union of all five flags is
// updated to match.
static_assert(PEXAR_SCENE_KID_ALL == (PEXAR_SCENE_KID_READ | PEXAR_SCENE_KID_WRITE | PEXAR_SCENE_KID_DELETE |
                                      PEXAR_SCENE_KID_RENAME | PEXAR_SCENE_KID_EXECUTE));

static_assert(noexcept(pexar_scene_add_devctl_by_pvid(nullptr, 0)));
static_assert(noexcept(pexar_scene_read_sys_device_info(nullptr)));
