/* Calls every protection-list export of libpexar_scene against the running daemon
 * and checks what it answers, the scene files and the regenerated policy files.
 *
 *   pexar_scene_lists all
 *       (root, listed in the caller policy) adds, reads and removes a value of
 *       every list, leaves one value in each, and checks the files and the edge
 *       cases of normalisation, batches, indexes and the no-alarm question.
 *   pexar_scene_lists expect CODE ADMIN_CODE ANSWER [untouched | COUNT]
 *       every change answers CODE (the admin lists ADMIN_CODE), every getter
 *       NULL (with the count as the caller set it when "untouched" is given, or
 *       COUNT written into it) and the no-alarm question ANSWER.
 *
 * Each failed check prints a line on standard error; the exit status is 0 when
 * every check held, 1 otherwise, 64 for a bad command line. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pexar_scene.h>

/* Scratch directory for the values that must be existing files; run_all and run_expect create it
   and ignore mkdir's answer, so a directory left from an earlier run is reused. */
#define TREE "/tmp/pexar-lists"
#define SCENE "/etc/pexar-scene/scene/wyb-defender.json"
#define ZIVE "/etc/pexar-scene/scene/wyb-defender.zive.json"
#define GLOBAL "/etc/pexar-scene/scene/pexar-global.json"
/* Put into every count before a getter runs, so a check can tell whether the getter wrote the
   count or left it alone. */
#define COUNT_SET 4711

/* Raised by each failed CHECK; both modes return 1 when it is not zero at the end. */
static int failures = 0;

/* Prints file and line, then a printf-style message. The do/while(0) wrapper lets it stand as one
   statement, as it does after the unbraced ifs in round_trip. */
#define CHECK(cond, ...)                                   \
  do {                                                     \
    if (!(cond)) {                                         \
      fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);      \
      fprintf(stderr, __VA_ARGS__);                        \
      fputc('\n', stderr);                                 \
      ++failures;                                          \
    }                                                      \
  } while (0)

/* Every add and remove in the table has this shape; the BATCH and ADMIN wrappers adapt exports
   with other signatures to it. */
typedef int (*change_fn)(const char *value);
typedef char **(*get_fn)(int *count);

/* ---- the batch and indexed forms, as one-value changes ---- */

/* A batch of the value, a NULL entry and the value again. */
#define BATCH(fn, count_type)                                       \
  static int fn(const char *value) {                                \
    const char *values[3];                                          \
    values[0] = value;                                              \
    values[1] = NULL;                                               \
    values[2] = value;                                              \
    return pexar_scene_##fn(values, (count_type)3);                 \
  }
/* The exectl batch exports take a size_t count, the filectl and taskctl ones an int. Each
   expansion is a static function named like the export without its prefix, sending value, NULL,
   value. So one call already repeats the value and carries a NULL entry. */
BATCH(exectl_multi_add_file_in_permissive, size_t)
BATCH(exectl_multi_remove_file_from_permissive, size_t)
BATCH(exectl_multi_add_package_in_permissive, size_t)
BATCH(exectl_multi_remove_package_from_permissive, size_t)
BATCH(filectl_multi_add_by_path, int)
BATCH(filectl_multi_remove_by_path, int)
BATCH(filectl_multi_add_by_pkg, int)
BATCH(filectl_multi_remove_by_pkg, int)
BATCH(taskctl_multi_add_by_path, int)
BATCH(taskctl_multi_remove_by_path, int)

#define ADMIN(index)                                                                              \
  static int admin_add_##index(const char *v) { return pexar_scene_admctl_add_path_for_user(index, v); } \
  static int admin_remove_##index(const char *v) {                                                \
    return pexar_scene_admctl_remove_path_from_user(index, v);                                    \
  }                                                                                               \
  static char **admin_get_##index(int *count) { return pexar_scene_admctl_get_user_policy(index, count); }
ADMIN(0)
ADMIN(1)
ADMIN(2)
ADMIN(3)

/* ---- the lists ---- */

struct list_case {
  /* Appears in every message and builds the default value, e.g. "taskctl" gives
     "/opt/lists/taskctl"; distinct names keep the values of rows sharing a getter apart. */
  const char *name;   /* also names the value */
  /* round_trip expects 0 from the first add and remove, and -2 and -3 from the repeats unless
     batch is set. */
  change_fn add, remove;
  /* NULL for the two no-alarm rows, which are checked through has instead. */
  get_fn get;
  /* round_trip expects 1 from it after the add and 0 after the remove. */
  int (*has)(const char *value); /* the no-alarm question, or NULL */
  /* Must end up holding the stored value in quotes; GLOBAL also selects ADMIN_CODE in expect mode. */
  const char *scene;
  /* value_of then writes the file under TREE and compares against realpath of it, not the text
     passed in. */
  int normalised;     /* the value is an existing file, stored as its canonical path */
  int batch;          /* a repeated add or remove is no error */
  /* A fixed value overrides the default. */
  const char *value;  /* NULL: "/opt/lists/<name>" or, normalised, a file of the tree */
};

/* Each row leaves its value behind, and the once-listed check counts only exact matches. So rows
   sharing a getter, like exectl-files and exectl-files-batch, need their different names. */
static const struct list_case lists[] = {
    {"exectl-files", pexar_scene_exectl_add_file_in_permissive, pexar_scene_exectl_remove_file_from_permissive,
     pexar_scene_exectl_get_policy_for_file_permissive, NULL, SCENE, 1, 0, NULL},
    {"exectl-files-batch", exectl_multi_add_file_in_permissive, exectl_multi_remove_file_from_permissive,
     pexar_scene_exectl_get_policy_for_file_permissive, NULL, SCENE, 1, 1, NULL},
    {"exectl-packages", pexar_scene_exectl_add_package_in_permissive,
     pexar_scene_exectl_remove_package_from_permissive, pexar_scene_exectl_get_policy_for_package_permissive, NULL,
     SCENE, 0, 0, NULL},
    {"exectl-packages-batch", exectl_multi_add_package_in_permissive, exectl_multi_remove_package_from_permissive,
     pexar_scene_exectl_get_policy_for_package_permissive, NULL, SCENE, 0, 1, NULL},
    {"exectl-exclude", pexar_scene_exectl_add_exclude_file_for_permissive,
     pexar_scene_exectl_remove_exclude_file_from_permissive, pexar_scene_exectl_get_exclude_file_policy_from_permissive,
     NULL, SCENE, 1, 0, NULL},
    {"filectl-paths", pexar_scene_filectl_add_by_path, pexar_scene_filectl_remove_by_path,
     pexar_scene_filectl_get_policy, NULL, SCENE, 1, 0, NULL},
    {"filectl-paths-batch", filectl_multi_add_by_path, filectl_multi_remove_by_path, pexar_scene_filectl_get_policy,
     NULL, SCENE, 1, 1, NULL},
    {"filectl-packages", pexar_scene_filectl_add_by_pkg, pexar_scene_filectl_remove_by_pkg,
     pexar_scene_filectl_get_pkg_policy, NULL, SCENE, 0, 0, NULL},
    {"filectl-packages-batch", filectl_multi_add_by_pkg, filectl_multi_remove_by_pkg,
     pexar_scene_filectl_get_pkg_policy, NULL, SCENE, 0, 1, NULL},
    {"kmodctl", pexar_scene_kmodctl_add_by_name, pexar_scene_kmodctl_remove_by_name, pexar_scene_kmodctl_get_policy,
     NULL, SCENE, 0, 0, "ext4-lists"},
    {"netctl-paths", pexar_scene_netctl_add_by_path, pexar_scene_netctl_remove_by_path,
     pexar_scene_netctl_get_path_policy, NULL, SCENE, 0, 0, NULL},
    {"netctl-packages", pexar_scene_netctl_add_by_package, pexar_scene_netctl_remove_by_package,
     pexar_scene_netctl_get_package_policy, NULL, SCENE, 0, 0, "iputils-lists"},
    {"no-alarm-path", pexar_scene_netctl_add_path_or_pkg_to_no_alarm,
     pexar_scene_netctl_remove_path_or_pkg_from_no_alarm, NULL, pexar_scene_netctl_path_or_pkg_exists_in_no_alarm,
     SCENE, 0, 0, "/usr/bin/ping-lists"},
    {"no-alarm-package", pexar_scene_netctl_add_path_or_pkg_to_no_alarm,
     pexar_scene_netctl_remove_path_or_pkg_from_no_alarm, NULL, pexar_scene_netctl_path_or_pkg_exists_in_no_alarm,
     SCENE, 0, 0, "bin/tool-lists"},
    {"pblkctl", pexar_scene_pblkctl_add_by_path, pexar_scene_pblkctl_remove_by_path, pexar_scene_pblkctl_get_policy,
     NULL, ZIVE, 0, 0, NULL},
    {"measure-files", pexar_scene_static_measure_add_by_path, pexar_scene_static_measure_remove_by_path,
     pexar_scene_static_measure_get_policy_for_path, NULL, SCENE, 0, 0, NULL},
    {"measure-kmod-files", pexar_scene_static_measure_add_by_kmod_file,
     pexar_scene_static_measure_remove_by_kmod_file, pexar_scene_static_measure_get_policy_for_kmod_file, NULL, SCENE,
     0, 0, NULL},
    {"taskctl", pexar_scene_taskctl_add_by_path, pexar_scene_taskctl_remove_by_path, pexar_scene_taskctl_get_policy,
     NULL, SCENE, 0, 0, NULL},
    {"taskctl-batch", taskctl_multi_add_by_path, taskctl_multi_remove_by_path, pexar_scene_taskctl_get_policy, NULL,
     SCENE, 0, 1, NULL},
    {"accessctl-callers", pexar_scene_accessctl_add_caller, pexar_scene_accessctl_remove_caller,
     pexar_scene_accessctl_get_all_caller, NULL, SCENE, 0, 0, NULL},
    {"accessctl-callees", pexar_scene_accessctl_add_callee, pexar_scene_accessctl_remove_callee,
     pexar_scene_accessctl_get_all_callee, NULL, SCENE, 0, 0, NULL},
    {"admctl-root", admin_add_0, admin_remove_0, admin_get_0, NULL, GLOBAL, 0, 0, NULL},
    {"admctl-secadm", admin_add_1, admin_remove_1, admin_get_1, NULL, GLOBAL, 0, 0, NULL},
    {"admctl-auditadm", admin_add_2, admin_remove_2, admin_get_2, NULL, GLOBAL, 0, 0, NULL},
    {"admctl-deny-all", admin_add_3, admin_remove_3, admin_get_3, NULL, GLOBAL, 0, 0, NULL},
    {"admctl-deny-all-fixed", pexar_scene_admctl_add_path_for_deny_all_user,
     pexar_scene_admctl_remove_path_from_deny_all_user, pexar_scene_admctl_get_deny_all_policy, NULL, GLOBAL, 0, 0,
     NULL},
};
/* Number of rows, used by both modes. */
#define LIST_COUNT (sizeof lists / sizeof lists[0])

/* ---- helpers ---- */

static char *read_file(const char *path) {
  /* Reads the whole file into a NUL-terminated buffer the caller frees; NULL when the file cannot
     be opened. */
  FILE *f = fopen(path, "rb");
  char *text;
  long size;
  if (f == NULL) return NULL;
  fseek(f, 0, SEEK_END);
  size = ftell(f);
  fseek(f, 0, SEEK_SET);
  /* One byte more than the file for the terminator. */
  text = malloc((size_t)size + 1);
  /* A short read turns the buffer into an empty string, so file_has then finds nothing. */
  if (text != NULL && fread(text, 1, (size_t)size, f) != (size_t)size) size = 0;
  if (text != NULL) text[size] = '\0';
  fclose(f);
  return text;
}

static int file_has(const char *path, const char *text) {
  char *content = read_file(path);
  /* A plain substring search, with no parsing of the file. */
  int found = content != NULL && strstr(content, text) != NULL;
  free(content);
  return found;
}

/* "/etc/zorv/policy/<scene file name>.policy" */
static void policy_of(const char *scene, char *out, size_t size) {
  /* Every scene macro contains a slash, so strrchr finds one and +1 skips it: SCENE gives
     "/etc/zorv/policy/wyb-defender.json.policy". */
  snprintf(out, size, "/etc/zorv/policy/%s.policy", strrchr(scene, '/') + 1);
}

/* An unopenable path is passed over silently; realpath then fails in value_of and the stored value
   becomes empty. */
static void write_file(const char *path, const char *text) {
  FILE *f = fopen(path, "w");
  if (f != NULL) {
    fputs(text, f);
    fclose(f);
  }
}

/* Occurrences of `value` in what the getter hands out; -1 when it answers NULL. */
static int listed(get_fn get, const char *value) {
  /* The getter hands out the array and its texts; every text and the array are freed here. */
  int count = COUNT_SET, n = 0, i;
  char **got = get(&count);
  /* -1 lets callers tell a NULL answer from a list without the value, which is 0. */
  if (got == NULL) return -1;
  for (i = 0; i < count; ++i) {
    if (strcmp(got[i], value) == 0) ++n;
    free(got[i]);
  }
  free(got);
  return n;
}

/* Both buffers must hold PATH_MAX bytes. Example: exectl-files writes "x" to
   /tmp/pexar-lists/exectl-files and stores its realpath, while netctl-paths uses
   "/opt/lists/netctl-paths" for both. */
static void value_of(const struct list_case *c, char *value, char *stored) {
  if (c->value != NULL) {
    snprintf(value, PATH_MAX, "%s", c->value);
  } else if (c->normalised) {
    snprintf(value, PATH_MAX, TREE "/%s", c->name);
    write_file(value, "x");
  } else {
    snprintf(value, PATH_MAX, "/opt/lists/%s", c->name);
  }
  if (c->normalised) {
    /* An empty stored value makes the later listed and file checks fail with the name in the
       message. */
    if (realpath(value, stored) == NULL) stored[0] = '\0';
  } else {
    snprintf(stored, PATH_MAX, "%s", value);
  }
}

/* ---- all: every list, then the edge cases ---- */

static void round_trip(const struct list_case *c) {
  /* quoted needs two extra bytes for the surrounding quotes. */
  char value[PATH_MAX], stored[PATH_MAX], quoted[PATH_MAX + 2], policy[PATH_MAX];
  int rc;
  value_of(c, value, stored);
  rc = c->add(value);
  CHECK(rc == 0, "%s: add answered %d", c->name, rc);
  rc = c->add(value);
  /* A batch row sends the value twice in one call, so its repeat answers 0 as well. */
  CHECK(rc == (c->batch ? 0 : -2), "%s: second add answered %d", c->name, rc);
  if (c->get != NULL) CHECK(listed(c->get, stored) == 1, "%s: %s not listed once", c->name, stored);
  if (c->has != NULL) CHECK(c->has(value) == 1, "%s: the question does not find %s", c->name, value);
  rc = c->remove(value);
  CHECK(rc == 0, "%s: remove answered %d", c->name, rc);
  rc = c->remove(value);
  CHECK(rc == (c->batch ? 0 : -3), "%s: second remove answered %d", c->name, rc);
  /* "<= 0" accepts both an empty list and a NULL answer once the last value is gone. */
  if (c->get != NULL) CHECK(listed(c->get, stored) <= 0, "%s: %s still listed", c->name, stored);
  if (c->has != NULL) CHECK(c->has(value) == 0, "%s: the question still finds %s", c->name, value);
  /* One value stays, in the scene file and in its regenerated policy. */
  rc = c->add(value);
  CHECK(rc == 0, "%s: last add answered %d", c->name, rc);
  /* The quotes make the match whole: unquoted, "/opt/lists/taskctl" would also be found inside
     "/opt/lists/taskctl-batch". */
  snprintf(quoted, sizeof quoted, "\"%s\"", stored);
  CHECK(file_has(c->scene, quoted), "%s: %s not in %s", c->name, quoted, c->scene);
  policy_of(c->scene, policy, sizeof policy);
  /* Searched unquoted in the policy file. */
  CHECK(file_has(policy, stored), "%s: %s not in %s", c->name, stored, policy);
}

/* Answers 1 when index 9 gives NULL, letting edge_cases test that and the untouched count in one
   CHECK. */
static int admin_get_9(int *count) { return pexar_scene_admctl_get_user_policy(9, count) == NULL; }

/* Runs after every round trip, so the lists already hold one value each. */
static void edge_cases(void) {
  char target[PATH_MAX], expected[PATH_MAX + 2];
  const char *nulls[2] = {NULL, NULL};
  const char *one[1] = {TREE "/batch-file"};
  int count = COUNT_SET, rc;

  /* Normalisation: a symbolic link resolves, a directory its path and "/" "*", a
   * path that does not exist is refused where normalised and kept where not. */
  write_file(TREE "/target", "x");
  /* The link must be stored as the resolved target, not as TREE "/link". */
  symlink(TREE "/target", TREE "/link");
  mkdir(TREE "/dir", 0755);
  if (realpath(TREE "/target", target) == NULL) target[0] = '\0';
  CHECK(pexar_scene_filectl_add_by_path(TREE "/link") == 0, "link not added");
  CHECK(listed(pexar_scene_filectl_get_policy, target) == 1, "link not stored as %s", target);
  CHECK(pexar_scene_filectl_add_by_path(TREE "/dir/") == 0, "directory not added");
  if (realpath(TREE "/dir", expected) == NULL) expected[0] = '\0';
  strcat(expected, "/*");
  CHECK(listed(pexar_scene_filectl_get_policy, expected) == 1, "directory not stored as %s", expected);
  CHECK(pexar_scene_filectl_add_by_path(TREE "/missing") == -1, "missing path added to a normalised list");
  CHECK(pexar_scene_exectl_add_file_in_permissive(TREE "/missing") == -1, "missing path added to exectl");
  /* netctl paths are not normalised, so a path that does not exist is kept. */
  CHECK(pexar_scene_netctl_add_by_path(TREE "/missing") == 0, "missing path refused by a verbatim list");

  /* The entry of a deleted file stays removable, in both normalised families. */
  CHECK(pexar_scene_exectl_add_file_in_permissive(TREE "/target") == 0, "exectl add");
  /* Both exectl lists now hold the target before it is deleted. */
  CHECK(pexar_scene_exectl_add_exclude_file_for_permissive(TREE "/target") == 0, "exclude add");
  unlink(TREE "/link");
  /* After both unlinks, removal goes by the resolved path kept in target, the form that was
     stored. */
  unlink(TREE "/target");
  CHECK(pexar_scene_filectl_remove_by_path(target) == 0, "deleted file not removable from filectl");
  CHECK(pexar_scene_exectl_remove_file_from_permissive(target) == 0, "deleted file not removable from exectl");
  CHECK(pexar_scene_exectl_remove_exclude_file_from_permissive(target) == 0, "deleted file not removable from exclude");

  /* Batches: all-NULL entries and counts. */
  CHECK(pexar_scene_taskctl_multi_add_by_path(nulls, 2) == 0, "all-NULL taskctl batch not saved");
  CHECK(pexar_scene_filectl_multi_add_by_pkg(nulls, 2) == 0, "all-NULL package batch not saved");
  CHECK(pexar_scene_filectl_multi_add_by_path(nulls, 2) == -1, "all-NULL path batch accepted");
  CHECK(pexar_scene_exectl_multi_add_package_in_permissive(nulls, 2) == -1, "all-NULL exectl batch accepted");
  /* A count of 0 is refused even though the array holds a value. */
  CHECK(pexar_scene_exectl_multi_add_package_in_permissive(one, 0) == -1, "count 0 accepted");
  CHECK(pexar_scene_filectl_multi_add_by_path(one, -1) == -1, "count -1 accepted");
  CHECK(pexar_scene_filectl_multi_add_by_path(NULL, 1) == -1, "NULL array accepted");

  /* Arguments and indexes. */
  CHECK(pexar_scene_kmodctl_add_by_name(NULL) == -1, "NULL accepted");
  /* The same invalid text answers 1 from a change but -100 from the question. */
  CHECK(pexar_scene_kmodctl_add_by_name("bad\xc3") == 1, "invalid UTF-8 in a change");
  CHECK(pexar_scene_netctl_path_or_pkg_exists_in_no_alarm("bad\xc3") == -100, "invalid UTF-8 in the question");
  CHECK(pexar_scene_netctl_path_or_pkg_exists_in_no_alarm(NULL) == -1, "NULL question");
  CHECK(pexar_scene_admctl_add_path_for_user(4, "/usr/bin/x") == -1, "index 4 accepted");
  CHECK(pexar_scene_admctl_remove_path_from_user(-1, "/usr/bin/x") == -1, "index -1 accepted");
  /* The count keeps COUNT_SET, so a refused index writes nothing into it. */
  CHECK(admin_get_9(&count) && count == COUNT_SET, "index 9 read");
  CHECK(pexar_scene_filectl_get_policy(NULL) == NULL, "NULL count");
  CHECK(pexar_scene_accessctl_get_all_caller(NULL) == NULL, "NULL count");
  /* A command never listed answers -3, like the repeated remove in round_trip. */
  rc = pexar_scene_admctl_remove_path_from_user(2, "/usr/bin/never-listed");
  CHECK(rc == -3, "absent admin command answered %d", rc);

  /* The no-alarm question looks where the value was stored. */
  CHECK(pexar_scene_netctl_add_path_or_pkg_to_no_alarm("") == 0, "empty text not added");
  /* The empty text was stored and is found again exactly. */
  CHECK(pexar_scene_netctl_path_or_pkg_exists_in_no_alarm("") == 1, "empty text not found");
  /* The trailing slash makes the text differ from the stored "/usr/bin/ping-lists", so 0 is
     expected. */
  CHECK(pexar_scene_netctl_path_or_pkg_exists_in_no_alarm("/usr/bin/ping-lists/") == 0, "inexact text found");
  /* "== 0" also requires the package getter to answer a list, not NULL. */
  CHECK(listed(pexar_scene_netctl_get_package_policy, "bin/tool-lists") == 0, "no-alarm value in the package list");
}

/* The round trips come first, so edge_cases works on lists that each hold one value. */
static int run_all(void) {
  size_t i;
  mkdir(TREE, 0755);
  for (i = 0; i < LIST_COUNT; ++i) round_trip(&lists[i]);
  edge_cases();
  return failures == 0 ? 0 : 1;
}

/* ---- expect: one answer for everything ---- */

static get_fn const getters[] = {
    pexar_scene_exectl_get_policy_for_file_permissive, pexar_scene_exectl_get_policy_for_package_permissive,
    pexar_scene_exectl_get_exclude_file_policy_from_permissive, pexar_scene_filectl_get_policy,
    pexar_scene_filectl_get_pkg_policy, pexar_scene_kmodctl_get_policy, pexar_scene_netctl_get_path_policy,
    pexar_scene_netctl_get_package_policy, pexar_scene_pblkctl_get_policy,
    pexar_scene_static_measure_get_policy_for_path, pexar_scene_static_measure_get_policy_for_kmod_file,
    pexar_scene_taskctl_get_policy, pexar_scene_accessctl_get_all_caller, pexar_scene_accessctl_get_all_callee,
    pexar_scene_admctl_get_deny_all_policy, admin_get_0};

/* What the getters must leave in the count: anything, the caller's value, or a number. */
enum count_rule { COUNT_ANY, COUNT_UNTOUCHED, COUNT_WRITTEN };

/* For a daemon that refuses every change. Values are still built as in all mode, so normalised
   rows create their files under TREE. */
static int run_expect(int code, int admin_code, int answer, enum count_rule rule, int written) {
  char value[PATH_MAX], stored[PATH_MAX];
  size_t i;
  int rc;
  mkdir(TREE, 0755);
  for (i = 0; i < LIST_COUNT; ++i) {
    const struct list_case *c = &lists[i];
    /* Rows of the global scene are the admin lists and expect ADMIN_CODE, every other row CODE. */
    const int want = strcmp(c->scene, GLOBAL) == 0 ? admin_code : code;
    value_of(c, value, stored);
    rc = c->add(value);
    CHECK(rc == want, "%s: add answered %d, not %d", c->name, rc, want);
    rc = c->remove(value);
    CHECK(rc == want, "%s: remove answered %d, not %d", c->name, rc, want);
  }
  for (i = 0; i < sizeof getters / sizeof getters[0]; ++i) {
    int count = COUNT_SET;
    char **got = getters[i](&count);
    /* Every getter must answer NULL, whatever the count rule. */
    CHECK(got == NULL, "getter %zu answered a list", i);
    /* COUNT_ANY skips both count checks. */
    if (rule == COUNT_UNTOUCHED) CHECK(count == COUNT_SET, "getter %zu wrote %d", i, count);
    if (rule == COUNT_WRITTEN) CHECK(count == written, "getter %zu wrote %d, not %d", i, count, written);
  }
  /* Asked with the no-alarm-path row's fixed value. */
  rc = pexar_scene_netctl_path_or_pkg_exists_in_no_alarm("/usr/bin/ping-lists");
  CHECK(rc == answer, "the question answered %d", rc);
  return failures == 0 ? 0 : 1;
}

/* Five arguments give COUNT_ANY; a sixth is "untouched" or a number, e.g. "expect -1 -1 0 0"
   requires every getter to write 0. */
int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "all") == 0) return run_all();
  if ((argc == 5 || argc == 6) && strcmp(argv[1], "expect") == 0)
    return run_expect(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]),
                      argc == 5 ? COUNT_ANY
                      : strcmp(argv[5], "untouched") == 0 ? COUNT_UNTOUCHED
                      : COUNT_WRITTEN,
                      argc == 6 ? atoi(argv[5]) : 0);
  /* Any other command line gets the usage line and 64. */
  fprintf(stderr, "usage: pexar_scene_lists all | expect CODE ADMIN_CODE ANSWER [untouched | COUNT]\n");
  return 64;
}
