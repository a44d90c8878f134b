/* Example client of libpexar_scene: reads the framework status, switches one
 * module of the caller's scene on and off again and reads its status back after
 * each step.
 *
 *   pexar-scene-example [MODULE_TYPE]     (default 2, filectl)
 *
 * Build against an installed library:
 *   cc module_toggle.c $(pkg-config --cflags --libs pexar-scene) */
#include <stdio.h>
#include <stdlib.h>

#include <pexar_scene.h>

static int step(const char *what, int rc) {
  printf("%-44s -> %d\n", what, rc);
  return rc;
}

int main(int argc, char **argv) {
  int module = argc > 1 ? atoi(argv[1]) : PEXAR_SCENE_MODULE_FILECTL;
  int failed = 0;

  step("pexar_scene_getstatus()", pexar_scene_getstatus());
  step("pexar_scene_get_sm_status()", pexar_scene_get_sm_status());
  step("pexar_scene_get_module_status_from_json(m)", pexar_scene_get_module_status_from_json(module));

  failed |= step("pexar_scene_set_module_status(m, ENABLED)",
                 pexar_scene_set_module_status(module, PEXAR_SCENE_STATUS_ENABLED)) != PEXAR_SCENE_OK;
  step("pexar_scene_get_module_status_from_json(m)", pexar_scene_get_module_status_from_json(module));
  step("pexar_scene_get_module_status(m)", pexar_scene_get_module_status(module));

  failed |= step("pexar_scene_set_module_status(m, DISABLED)",
                 pexar_scene_set_module_status(module, PEXAR_SCENE_STATUS_DISABLED)) != PEXAR_SCENE_OK;
  step("pexar_scene_get_module_status_from_json(m)", pexar_scene_get_module_status_from_json(module));

  return failed ? 1 : 0;
}
