/* Calls one export of libpexar_scene and prints what it returned.
 *
 *   pexar_scene_call [--repeat N] FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_"; integer arguments are
 * given in decimal, a text argument as text or NULL. The result of the last call
 * is printed on a line of its own; the exit status is 0 when the call could be
 * made, 64 for a bad command line.
 *
 * Each export is one row of the table below: its name, the pattern of its
 * arguments and the function. Patterns:
 *   ""    int f(void)
 *   "i"   int f(int)            "ii"  int f(int, int)        "iii" int f(int, int, int)
 *   "s"   int f(const char *)   "si"  int f(const char *, int)
 *   "l"   int f(const char **, int): every remaining argument is one entry
 *   "g"   char **f(int *count): prints the count, then one line per text
 *         (nothing but "NULL" for a NULL answer, which leaves the count alone) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

typedef int (*fn_v)(void);
typedef int (*fn_i)(int);
typedef int (*fn_ii)(int, int);
typedef int (*fn_iii)(int, int, int);
typedef int (*fn_s)(const char *);
typedef int (*fn_si)(const char *, int);
typedef int (*fn_l)(const char **, int);
typedef char **(*fn_g)(int *);

struct row {
  const char *name;
  const char *pattern;
  union {
    fn_v v;
    fn_i i;
    fn_ii ii;
    fn_iii iii;
    fn_s s;
    fn_si si;
    fn_l l;
    fn_g g;
  } fn;
};

/* clang-format off */
static const struct row kRows[] = {
  {"compile_init_policy",         "",    {.v = pexar_scene_compile_init_policy}},
  {"get_module_status",           "i",   {.i = pexar_scene_get_module_status}},
  {"get_module_status_from_json", "i",   {.i = pexar_scene_get_module_status_from_json}},
  {"get_sm_status",               "",    {.v = pexar_scene_get_sm_status}},
  {"getstatus",                   "",    {.v = pexar_scene_getstatus}},
  {"set_module_status",           "ii",  {.ii = pexar_scene_set_module_status}},
  {"set_multi_module_status",     "iii", {.iii = pexar_scene_set_multi_module_status}},
  {"setstatus",                   "ii",  {.ii = pexar_scene_setstatus}},
  {"sm_add_authorized_caller",    "s",   {.s = pexar_scene_sm_add_authorized_caller}},
  {"sm_remove_authorized_caller", "s",   {.s = pexar_scene_sm_remove_authorized_caller}},
};
/* clang-format on */

static int arg_int(int argc, char **argv, int i) { return i < argc ? atoi(argv[i]) : 0; }
static const char *arg_text(int argc, char **argv, int i) {
  if (i >= argc || strcmp(argv[i], "NULL") == 0) return NULL;
  return argv[i];
}

static const struct row *find_row(const char *name) {
  size_t i;
  for (i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
    if (strcmp(kRows[i].name, name) == 0) return &kRows[i];
  return NULL;
}

/* Makes the call; the answer goes to `out` (what main prints). */
static void call(const struct row *r, int argc, char **argv, char *out, size_t size) {
  const char *p = r->pattern;
  int result = 0;
  if (strcmp(p, "") == 0) {
    result = r->fn.v();
  } else if (strcmp(p, "i") == 0) {
    result = r->fn.i(arg_int(argc, argv, 0));
  } else if (strcmp(p, "ii") == 0) {
    result = r->fn.ii(arg_int(argc, argv, 0), arg_int(argc, argv, 1));
  } else if (strcmp(p, "iii") == 0) {
    result = r->fn.iii(arg_int(argc, argv, 0), arg_int(argc, argv, 1), arg_int(argc, argv, 2));
  } else if (strcmp(p, "s") == 0) {
    result = r->fn.s(arg_text(argc, argv, 0));
  } else if (strcmp(p, "si") == 0) {
    result = r->fn.si(arg_text(argc, argv, 0), arg_int(argc, argv, 1));
  } else if (strcmp(p, "l") == 0) {
    const char **list = calloc((size_t)argc + 1, sizeof *list);
    int i;
    for (i = 0; i < argc; ++i) list[i] = arg_text(argc, argv, i);
    result = r->fn.l(list, argc);
    free(list);
  } else if (strcmp(p, "g") == 0) {
    int count = -999, i;
    size_t used;
    char **texts = r->fn.g(&count);
    if (texts == NULL) {
      snprintf(out, size, "NULL\n%d", count);
      return;
    }
    used = (size_t)snprintf(out, size, "%d", count);
    for (i = 0; i < count; ++i) {
      if (used < size) used += (size_t)snprintf(out + used, size - used, "\n%s", texts[i]);
      free(texts[i]);
    }
    free(texts);
    return;
  }
  snprintf(out, size, "%d", result);
}

int main(int argc, char **argv) {
  int first = 1;
  long repeat = 1;
  long i;
  const struct row *r;
  static char out[1 << 16];
  if (argc > 2 && strcmp(argv[1], "--repeat") == 0) {
    repeat = strtol(argv[2], NULL, 10);
    first = 3;
  }
  if (first >= argc || repeat < 1) {
    fprintf(stderr, "usage: pexar_scene_call [--repeat N] FUNCTION [ARGS...]\n");
    return 64;
  }
  r = find_row(argv[first]);
  if (r == NULL) {
    fprintf(stderr, "pexar_scene_call: unknown function %s\n", argv[first]);
    return 64;
  }
  for (i = 0; i < repeat; ++i) call(r, argc - first - 1, argv + first + 1, out, sizeof out);
  printf("%s\n", out);
  return 0;
}
