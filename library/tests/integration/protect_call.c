/* Calls one export of the protection families of libpexar_scene (execution
 * control, kernel modules by module file, static-measurement check points) and
 * prints what it returned.
 *
 *   protect_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_"; integers are given in
 * decimal, a text as itself or NULL. An int result is printed on a line of its
 * own; a string as its text or (null); a string array as its count and then one
 * word a line, or (null) and the count left in place. The exit status is 0 when the
 * call could be made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

static const char *text(const char *arg) { return strcmp(arg, "NULL") == 0 ? NULL : arg; }

typedef int (*text_fn)(const char *);
typedef int (*int_fn)(int);
typedef int (*void_fn)(void);

static const struct {
  const char *name;
  text_fn fn;
} text_fns[] = {
    {"kmodctl_add_by_path", pexar_scene_kmodctl_add_by_path},
    {"kmodctl_remove_by_path", pexar_scene_kmodctl_remove_by_path},
};

static const struct {
  const char *name;
  int_fn fn;
} int_fns[] = {
    {"static_measure_add_by_checkpoint", pexar_scene_static_measure_add_by_checkpoint},
    {"static_measure_remove_by_checkpoint", pexar_scene_static_measure_remove_by_checkpoint},
    {"exectl_set_strategy", pexar_scene_exectl_set_strategy},
    {"exectl_set_temporaryctl_strategy", pexar_scene_exectl_set_temporaryctl_strategy},
};

static const struct {
  const char *name;
  void_fn fn;
} void_fns[] = {
    {"exectl_get_strategy", pexar_scene_exectl_get_strategy},
    {"exectl_get_temporaryctl_strategy", pexar_scene_exectl_get_temporaryctl_strategy},
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static void print_text(char *s) {
  printf("%s\n", s ? s : "(null)");
  free(s);
}

int main(int argc, char **argv) {
  const char *f;
  size_t i;
  if (argc < 2) {
    fprintf(stderr, "usage: protect_call FUNCTION [ARGS...]\n");
    return 64;
  }
  f = argv[1];
  for (i = 0; i < COUNT(text_fns); ++i)
    if (strcmp(f, text_fns[i].name) == 0 && argc == 3) {
      printf("%d\n", text_fns[i].fn(text(argv[2])));
      return 0;
    }
  for (i = 0; i < COUNT(int_fns); ++i)
    if (strcmp(f, int_fns[i].name) == 0 && argc == 3) {
      printf("%d\n", int_fns[i].fn(atoi(argv[2])));
      return 0;
    }
  for (i = 0; i < COUNT(void_fns); ++i)
    if (strcmp(f, void_fns[i].name) == 0 && argc == 2) {
      printf("%d\n", void_fns[i].fn());
      return 0;
    }
  if (strcmp(f, "get_module_name_from_ko_path") == 0 && argc == 3) {
    print_text(pexar_scene_get_module_name_from_ko_path(text(argv[2])));
    return 0;
  }
  if (strcmp(f, "static_measure_get_policy_for_checkpoint") == 0 && argc == 2) {
    int count = 77;
    char **words = pexar_scene_static_measure_get_policy_for_checkpoint(&count);
    if (words == NULL) {
      printf("(null) %d\n", count);
      return 0;
    }
    printf("%d\n", count);
    for (i = 0; i < (size_t)count; ++i) {
      printf("%s\n", words[i]);
      free(words[i]);
    }
    free(words);
    return 0;
  }
  fprintf(stderr, "protect_call: unknown function or arguments: %s\n", f);
  return 64;
}
