/* The installed header compiles as strict C and declares every export with its
 * C signature. */
#include <pexar_scene.h>

static int (*const set_status)(int, int) = pexar_scene_set_module_status;
static int (*const set_multi)(int, int, int) = pexar_scene_set_multi_module_status;
static int (*const get_status)(int) = pexar_scene_get_module_status;
static int (*const get_from_json)(int) = pexar_scene_get_module_status_from_json;
static int (*const get_sm)(void) = pexar_scene_get_sm_status;
static int (*const set_framework)(int, int) = pexar_scene_setstatus;
static int (*const get_framework)(void) = pexar_scene_getstatus;
static int (*const compile_init)(void) = pexar_scene_compile_init_policy;
static int (*const sm_add)(const char *) = pexar_scene_sm_add_authorized_caller;
static int (*const sm_remove)(const char *) = pexar_scene_sm_remove_authorized_caller;

int pexar_scene_header_c_uses(void);
int pexar_scene_header_c_uses(void) {
  return set_status != 0 && set_multi != 0 && get_status != 0 && get_from_json != 0 && get_sm != 0 &&
         set_framework != 0 && get_framework != 0 && compile_init != 0 && sm_add != 0 && sm_remove != 0;
}
