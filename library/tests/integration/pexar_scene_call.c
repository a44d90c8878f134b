/* Calls one export of libpexar_scene and prints what it returned.
 *
 *   pexar_scene_call [--repeat N] FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_"; integer arguments are
 * given in decimal, a path argument as text or NULL. The result of the last call
 * is printed on a line of its own; the exit status is 0 when the call could be
 * made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

static int arg_int(int argc, char **argv, int i) { return i < argc ? atoi(argv[i]) : 0; }
static const char *arg_text(int argc, char **argv, int i) {
  if (i >= argc || strcmp(argv[i], "NULL") == 0) return NULL;
  return argv[i];
}

static int call(const char *f, int argc, char **argv, int *result) {
  if (strcmp(f, "set_module_status") == 0) {
    *result = pexar_scene_set_module_status(arg_int(argc, argv, 0), arg_int(argc, argv, 1));
  } else if (strcmp(f, "set_multi_module_status") == 0) {
    *result = pexar_scene_set_multi_module_status(arg_int(argc, argv, 0), arg_int(argc, argv, 1),
                                                  arg_int(argc, argv, 2));
  } else if (strcmp(f, "get_module_status") == 0) {
    *result = pexar_scene_get_module_status(arg_int(argc, argv, 0));
  } else if (strcmp(f, "get_module_status_from_json") == 0) {
    *result = pexar_scene_get_module_status_from_json(arg_int(argc, argv, 0));
  } else if (strcmp(f, "get_sm_status") == 0) {
    *result = pexar_scene_get_sm_status();
  } else if (strcmp(f, "setstatus") == 0) {
    *result = pexar_scene_setstatus(arg_int(argc, argv, 0), arg_int(argc, argv, 1));
  } else if (strcmp(f, "getstatus") == 0) {
    *result = pexar_scene_getstatus();
  } else if (strcmp(f, "compile_init_policy") == 0) {
    *result = pexar_scene_compile_init_policy();
  } else if (strcmp(f, "sm_add_authorized_caller") == 0) {
    *result = pexar_scene_sm_add_authorized_caller(arg_text(argc, argv, 0));
  } else if (strcmp(f, "sm_remove_authorized_caller") == 0) {
    *result = pexar_scene_sm_remove_authorized_caller(arg_text(argc, argv, 0));
  } else {
    return 0;
  }
  return 1;
}

int main(int argc, char **argv) {
  int first = 1;
  long repeat = 1;
  int result = 0;
  long i;
  if (argc > 2 && strcmp(argv[1], "--repeat") == 0) {
    repeat = strtol(argv[2], NULL, 10);
    first = 3;
  }
  if (first >= argc || repeat < 1) {
    fprintf(stderr, "usage: pexar_scene_call [--repeat N] FUNCTION [ARGS...]\n");
    return 64;
  }
  for (i = 0; i < repeat; ++i) {
    if (!call(argv[first], argc - first - 1, argv + first + 1, &result)) {
      fprintf(stderr, "pexar_scene_call: unknown function %s\n", argv[first]);
      return 64;
    }
  }
  printf("%d\n", result);
  return 0;
}
