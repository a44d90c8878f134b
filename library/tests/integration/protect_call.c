/* Calls one export of the protection families of libpexar_scene (execution
 * control, kernel modules by module file, static-measurement check points) and
 * prints what it returned.
 *
 *   protect_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_"; integers are given in
 * decimal, a text as itself or NULL. A path list is given as its count and then
 * its entries (exectl_wlist_multi_add 2 /a NULL). An int result is printed on a
 * line of its own; a string as its text or (null); a string array or a record
 * array as its count and then one entry a line, or (null) and the count left in
 * place (77). A record reads "fpath hash ftype=N dtype=N status=N". The exit
 * status is 0 when the call could be made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

static const char *text(const char *arg) { return strcmp(arg, "NULL") == 0 ? NULL : arg; }

typedef int (*text_fn)(const char *);
typedef int (*int_fn)(int);
typedef int (*void_fn)(void);
typedef int (*list_fn)(const char **, int);
typedef char *(*query_fn)(const char *);

/* The exports of the simple shapes, by the arguments they take. */
enum shape { TEXT, INT, VOID, LIST, QUERY };

static const struct {
  const char *name;
  enum shape shape;
  union {
    text_fn text;
    int_fn integer;
    void_fn none;
    list_fn list;
    query_fn query;
  } fn;
} exports[] = {
    {"kmodctl_add_by_path", TEXT, {.text = pexar_scene_kmodctl_add_by_path}},
    {"kmodctl_remove_by_path", TEXT, {.text = pexar_scene_kmodctl_remove_by_path}},
    {"exectl_xattr_set", TEXT, {.text = pexar_scene_exectl_xattr_set}},
    {"exectl_xattr_set_for_dir", TEXT, {.text = pexar_scene_exectl_xattr_set_for_dir}},
    {"exectl_xattr_clear", TEXT, {.text = pexar_scene_exectl_xattr_clear}},
    {"exectl_xattr_clear_for_dir", TEXT, {.text = pexar_scene_exectl_xattr_clear_for_dir}},
    {"exectl_wlist_add", TEXT, {.text = pexar_scene_exectl_wlist_add}},
    {"exectl_wlist_add_by_dir", TEXT, {.text = pexar_scene_exectl_wlist_add_by_dir}},
    {"exectl_wlist_update", TEXT, {.text = pexar_scene_exectl_wlist_update}},
    {"exectl_wlist_update_by_dir", TEXT, {.text = pexar_scene_exectl_wlist_update_by_dir}},
    {"exectl_wlist_delete", TEXT, {.text = pexar_scene_exectl_wlist_delete}},
    {"exectl_wlist_delete_by_dir", TEXT, {.text = pexar_scene_exectl_wlist_delete_by_dir}},
    {"static_measure_add_by_checkpoint", INT, {.integer = pexar_scene_static_measure_add_by_checkpoint}},
    {"static_measure_remove_by_checkpoint", INT, {.integer = pexar_scene_static_measure_remove_by_checkpoint}},
    {"exectl_set_strategy", INT, {.integer = pexar_scene_exectl_set_strategy}},
    {"exectl_set_temporaryctl_strategy", INT, {.integer = pexar_scene_exectl_set_temporaryctl_strategy}},
    {"exectl_get_strategy", VOID, {.none = pexar_scene_exectl_get_strategy}},
    {"exectl_get_temporaryctl_strategy", VOID, {.none = pexar_scene_exectl_get_temporaryctl_strategy}},
    {"exectl_xattr_multi_set", LIST, {.list = pexar_scene_exectl_xattr_multi_set}},
    {"exectl_xattr_multi_clear", LIST, {.list = pexar_scene_exectl_xattr_multi_clear}},
    {"exectl_wlist_multi_add", LIST, {.list = pexar_scene_exectl_wlist_multi_add}},
    {"exectl_wlist_multi_update", LIST, {.list = pexar_scene_exectl_wlist_multi_update}},
    {"exectl_wlist_multi_delete", LIST, {.list = pexar_scene_exectl_wlist_multi_delete}},
    {"get_module_name_from_ko_path", QUERY, {.query = pexar_scene_get_module_name_from_ko_path}},
    {"exectl_wlist_get_hash_by_path", QUERY, {.query = pexar_scene_exectl_wlist_get_hash_by_path}},
    {"exectl_xattr_get_by_path", QUERY, {.query = exectl_xattr_get_by_path}},
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

/* The path list of argv[first..argc): NULL entries as given. */
static const char **path_list(int argc, char **argv, int first) {
  const char **paths = calloc((size_t)(argc - first) + 1, sizeof(char *));
  int i;
  for (i = first; paths && i < argc; ++i) paths[i - first] = text(argv[i]);
  return paths;
}

static void print_record(const WlistItemRecord *r) {
  printf("%s %s ftype=%d dtype=%d status=%d\n", r->fpath, r->hash, (int)r->ftype, (int)r->dtype, (int)r->status);
}

static void print_records(WlistItemRecord *items, size_t count) {
  size_t i;
  if (items == NULL) {
    printf("(null) %zu\n", count);
    return;
  }
  printf("%zu\n", count);
  for (i = 0; i < count; ++i) print_record(&items[i]);
  free_exectl_wlist_items(items, count);
}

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
  for (i = 0; i < COUNT(exports); ++i) {
    if (strcmp(f, exports[i].name) != 0) continue;
    switch (exports[i].shape) {
      case TEXT:
        if (argc != 3) break;
        printf("%d\n", exports[i].fn.text(text(argv[2])));
        return 0;
      case INT:
        if (argc != 3) break;
        printf("%d\n", exports[i].fn.integer(atoi(argv[2])));
        return 0;
      case VOID:
        if (argc != 2) break;
        printf("%d\n", exports[i].fn.none());
        return 0;
      case LIST:
        if (argc < 3) break;
        {
          const char **paths = path_list(argc, argv, 3);
          printf("%d\n", exports[i].fn.list(paths, atoi(argv[2])));
          free((void *)paths);
        }
        return 0;
      case QUERY:
        if (argc != 3) break;
        print_text(exports[i].fn.query(text(argv[2])));
        return 0;
    }
  }
  if (strcmp(f, "exectl_wlist_change_status") == 0 && argc == 4) {
    printf("%d\n", pexar_scene_exectl_wlist_change_status(text(argv[2]), atoi(argv[3])));
    return 0;
  }
  if (strcmp(f, "exectl_wlist_multi_change_status") == 0 && argc >= 4) {
    const char **paths = path_list(argc, argv, 4);
    printf("%d\n", pexar_scene_exectl_wlist_multi_change_status(paths, atoi(argv[3]), atoi(argv[2])));
    free((void *)paths);
    return 0;
  }
  if (strcmp(f, "exectl_wlist_item_load_all") == 0 && argc == 2) {
    size_t count = 77;
    WlistItemRecord *items = exectl_wlist_item_load_all(&count);
    print_records(items, count);
    return 0;
  }
  if (strcmp(f, "exectl_wlist_item_load") == 0 && argc == 3) {
    size_t count = 77;
    WlistItemRecord *items = exectl_wlist_item_load(text(argv[2]), &count);
    print_records(items, count);
    return 0;
  }
  if (strcmp(f, "exectl_wlist_load_item_by_path") == 0 && argc == 3) {
    WlistItemRecord *item = exectl_wlist_load_item_by_path(text(argv[2]));
    if (item == NULL) {
      printf("(null)\n");
      return 0;
    }
    print_record(item);
    free_exectl_wlist_item(item);
    return 0;
  }
  if (strcmp(f, "free_nothing") == 0 && argc == 2) {
    /* The frees accept NULL with any count. */
    free_exectl_wlist_items(NULL, 0);
    free_exectl_wlist_items(NULL, 5);
    free_exectl_wlist_item(NULL);
    printf("0\n");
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
