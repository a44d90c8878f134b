/* Calls one exception, self-protection or by-pid export of libpexar_scene and
 * prints what it returned.
 *
 *   exception_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_". Integer arguments are
 * given in decimal, texts as they are or NULL; the arguments after the fixed ones
 * of a multi form are its array (its count is their number). A getter prints the
 * count it wrote (or -7 when it wrote none), then "NULL" or one line per record:
 * the name, " =", and " " and each value. A free function takes "JUNK" (two
 * records whose pointers were never allocated) or "NULL", and a count; it prints
 * 0 once it has returned. Any other export prints its result.
 * The exit status is 0 when the call could be made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

typedef int (*edit_fn)(unsigned int, const char *, unsigned int, const char *);
typedef int (*multi_fn)(unsigned int, const char *, unsigned int, const char **, int);
typedef int (*pid_edit_fn)(int, unsigned int, const char *);
typedef int (*pid_multi_fn)(int, unsigned int, const char **, int);
typedef int (*type_text_fn)(unsigned int, const char *);
typedef int (*int_text_fn)(int, const char *);
typedef int (*text_fn)(const char *);
typedef int (*int_fn)(int);
typedef int (*ints_fn)(const int *, int);
typedef ExceptionPolicyRecord *(*get_fn)(int *);
typedef void (*free_fn)(ExceptionPolicyRecord *, int);

/* One export: exactly one of the pointers is set. */
struct row {
  const char *name;
  edit_fn edit;
  multi_fn multi;
  pid_edit_fn pid_edit;
  pid_multi_fn pid_multi;
  type_text_fn type_text;
  int_text_fn int_text;
  text_fn text;
  int_fn one_int;
  ints_fn ints;
  get_fn get;
  free_fn release;
};

static const struct row rows[] = {
    {"filectl_exception_add", pexar_scene_filectl_exception_add, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"filectl_exception_remove", pexar_scene_filectl_exception_remove, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"filectl_exception_multi_add", 0, pexar_scene_filectl_exception_multi_add, 0, 0, 0, 0, 0, 0, 0, 0},
    {"filectl_exception_multi_remove", 0, pexar_scene_filectl_exception_multi_remove, 0, 0, 0, 0, 0, 0, 0, 0},
    {"filectl_exception_clear_resource_policy", 0, 0, 0, 0, pexar_scene_filectl_exception_clear_resource_policy,
     0, 0, 0, 0, 0},
    {"filectl_exception_get_policy", 0, 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_filectl_exception_get_policy},
    {"taskctl_exception_add", pexar_scene_taskctl_exception_add, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_remove", pexar_scene_taskctl_exception_remove, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_multi_add", 0, pexar_scene_taskctl_exception_multi_add, 0, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_multi_remove", 0, pexar_scene_taskctl_exception_multi_remove, 0, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_add_by_pid", 0, 0, pexar_scene_taskctl_exception_add_by_pid, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_remove_by_pid", 0, 0, pexar_scene_taskctl_exception_remove_by_pid, 0, 0, 0, 0, 0, 0, 0},
    {"taskctl_exception_multi_add_by_pid", 0, 0, 0, pexar_scene_taskctl_exception_multi_add_by_pid, 0, 0, 0, 0, 0,
     0},
    {"taskctl_exception_multi_remove_by_pid", 0, 0, 0, pexar_scene_taskctl_exception_multi_remove_by_pid, 0, 0, 0,
     0, 0, 0},
    {"taskctl_exception_clear_resource_policy", 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_exception_clear_resource_policy,
     0, 0, 0},
    {"taskctl_exception_clear_resource_policy_by_pid", 0, 0, 0, 0, 0, 0, 0,
     pexar_scene_taskctl_exception_clear_resource_policy_by_pid, 0, 0},
    {"taskctl_exception_get_policy", 0, 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_exception_get_policy},
    {"filectl_self_protect_exception_add", 0, 0, 0, 0, pexar_scene_filectl_self_protect_exception_add, 0, 0, 0, 0,
     0},
    {"filectl_self_protect_exception_remove", 0, 0, 0, 0, pexar_scene_filectl_self_protect_exception_remove, 0, 0, 0,
     0, 0},
    {"kmodctl_self_protect_exception_add", 0, 0, 0, 0, 0, pexar_scene_kmodctl_self_protect_exception_add, 0, 0, 0, 0},
    {"kmodctl_self_protect_exception_remove", 0, 0, 0, 0, 0, pexar_scene_kmodctl_self_protect_exception_remove, 0, 0,
     0, 0},
    {"taskctl_self_protect_exception_add", 0, 0, 0, 0, 0, pexar_scene_taskctl_self_protect_exception_add, 0, 0, 0, 0},
    {"taskctl_self_protect_exception_remove", 0, 0, 0, 0, 0, pexar_scene_taskctl_self_protect_exception_remove, 0, 0,
     0, 0},
    {"taskctl_add_by_pid", 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_add_by_pid, 0, 0},
    {"taskctl_remove_by_pid", 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_remove_by_pid, 0, 0},
    {"taskctl_multi_add_by_pid", 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_multi_add_by_pid, 0},
    {"taskctl_multi_remove_by_pid", 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_multi_remove_by_pid, 0},
    {"filectl_exception_policy_free", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_filectl_exception_policy_free},
    {"taskctl_exception_policy_free", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, pexar_scene_taskctl_exception_policy_free},
};

static int num(char **argv, int i) { return atoi(argv[i]); }
static const char *text(char **argv, int i) { return strcmp(argv[i], "NULL") == 0 ? NULL : argv[i]; }

static int print_records(get_fn get) {
  int count = -7;
  int i;
  ExceptionPolicyRecord *records = get(&count);
  printf("%d\n", count);
  if (records == NULL) {
    printf("NULL\n");
    return 0;
  }
  for (i = 0; i < count; ++i) {
    uint64_t j;
    printf("%s =", records[i].name);
    for (j = 0; j < records[i].value_count; ++j) printf(" %s", records[i].values[j]);
    printf("\n");
  }
  pexar_scene_taskctl_exception_policy_free(records, count);
  return 0;
}

/* The arguments from `first` on as a text array (NULL entries as given). */
static const char **texts_from(int argc, char **argv, int first) {
  static const char *array[64];
  int i;
  for (i = first; i < argc && i - first < 64; ++i) array[i - first] = text(argv, i);
  return array;
}

static int run(const struct row *r, int argc, char **argv) {
  static int pids[64];
  int i;
  if (r->get) return print_records(r->get);
  if (r->release && argc == 2) {
    /* Pointers that were never allocated: releasing any of them ends the program. */
    static char junk_name[] = "junk";
    static char *junk_values[] = {junk_name};
    ExceptionPolicyRecord junk[2] = {{junk_name, junk_values, 1}, {junk_name, junk_values, 1}};
    r->release(strcmp(argv[0], "NULL") == 0 ? NULL : junk, num(argv, 1));
    return 0;
  }
  if (r->edit && argc == 4) return r->edit(num(argv, 0), text(argv, 1), num(argv, 2), text(argv, 3));
  if (r->multi && argc >= 3) return r->multi(num(argv, 0), text(argv, 1), num(argv, 2), texts_from(argc, argv, 3), argc - 3);
  if (r->pid_edit && argc == 3) return r->pid_edit(num(argv, 0), num(argv, 1), text(argv, 2));
  if (r->pid_multi && argc >= 2) return r->pid_multi(num(argv, 0), num(argv, 1), texts_from(argc, argv, 2), argc - 2);
  if (r->type_text && argc == 2) return r->type_text(num(argv, 0), text(argv, 1));
  if (r->int_text && argc == 2) return r->int_text(num(argv, 0), text(argv, 1));
  if (r->text && argc == 1) return r->text(text(argv, 0));
  if (r->one_int && argc == 1) return r->one_int(num(argv, 0));
  if (r->ints && argc <= 64) {
    for (i = 0; i < argc; ++i) pids[i] = num(argv, i);
    return r->ints(pids, argc);
  }
  fprintf(stderr, "exception_call: wrong arguments for %s\n", r->name);
  exit(64);
}

int main(int argc, char **argv) {
  size_t i;
  if (argc < 2) {
    fprintf(stderr, "usage: exception_call FUNCTION [ARGS...]\n");
    return 64;
  }
  for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    if (strcmp(rows[i].name, argv[1]) != 0) continue;
    if (rows[i].get) return print_records(rows[i].get);
    printf("%d\n", run(&rows[i], argc - 2, argv + 2));
    return 0;
  }
  fprintf(stderr, "exception_call: unknown function %s\n", argv[1]);
  return 64;
}
