/* Calls one kid-mode or box export of libpexar_scene and prints what it gave.
 *
 *   kid_box_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_". A subject record is given
 * as four arguments: SUBJECT_TYPE NAME READABLE_NAME PACKAGE_TYPE; a text as
 * itself or NULL; numbers in decimal. The first line printed is the result (a
 * getter's count); a getter then prints one line per record, its fields joined
 * by "|" (the permission mask in hexadecimal). Exit status 0 when the call was
 * made, 64 for a bad command line.
 *
 * The migration of the kid value:
 *   migration_load_kid PATH   prints "NULL", or the tree's path, the kidctl
 *                             record's status (or "no kidctl") and its four lists
 *                             as the getters print them
 *   migration_save_kid PATH STATUS SUBJECT OBJECT MASK UID
 *                             merges a tree holding only a kidctl record: one
 *                             policy (SUBJECT, OBJECT, MASK), one package subject
 *                             SUBJECT of type app, the resource OBJECT and one
 *                             camera entry (SUBJECT, UID); prints the result
 *   migration_save_null       prints the result of saving NULL */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

static const char *text(int argc, char **argv, int i) {
  if (i >= argc || strcmp(argv[i], "NULL") == 0) return NULL;
  return argv[i];
}
static long number(int argc, char **argv, int i) { return i < argc ? strtol(argv[i], NULL, 10) : 0; }

/* Fills a subject record from argv[i..i+3]; the texts are cut to their fields. */
static const KidSubjectRecord *subject(int argc, char **argv, int i, KidSubjectRecord *r) {
  if (text(argc, argv, i) == NULL) return NULL;
  memset(r, 0, sizeof *r);
  r->subject_type = (int)number(argc, argv, i);
  if (text(argc, argv, i + 1)) strncpy(r->name, argv[i + 1], sizeof r->name - 1);
  if (text(argc, argv, i + 2)) strncpy(r->readable_name, argv[i + 2], sizeof r->readable_name - 1);
  r->package_type = (int)number(argc, argv, i + 3);
  return r;
}

static void print_subjects(const KidSubjectRecord *r, int count) {
  int i;
  printf("%d\n", count);
  for (i = 0; r != NULL && i < count; ++i)
    printf("%d|%s|%s|%d\n", r[i].subject_type, r[i].name, r[i].readable_name, r[i].package_type);
  free((void *)r);
}
static void print_policies(const KidPolicyRecord *r, int count) {
  int i;
  printf("%d\n", count);
  for (i = 0; r != NULL && i < count; ++i) printf("%d|%s|%s|%#x\n", r[i].subject_type, r[i].subject, r[i].object, r[i].permission);
  free((void *)r);
}
static void print_devices(const KidDeviceBlacklistRecord *r, int count) {
  int i;
  printf("%d\n", count);
  for (i = 0; r != NULL && i < count; ++i)
    printf("%d|%s|%d|%u|%d\n", r[i].subject_type, r[i].subject, r[i].object, r[i].uid, r[i].readable_name[0]);
  free((void *)r);
}
static void print_texts(char **list, int count) {
  int i;
  printf("%d\n", count);
  for (i = 0; list != NULL && i < count; ++i) {
    printf("%s\n", list[i]);
    free(list[i]);
  }
  free(list);
}

static void load_kid(const char *path) {
  MigrationPolicyRecord *tree = migration_load_policy(path);
  const KidctlMigrationRecord *k;
  if (tree == NULL) {
    printf("NULL\n");
    return;
  }
  printf("%s\n", tree->path);
  k = tree->kidctl;
  if (k == NULL) {
    printf("no kidctl\n");
  } else {
    int i;
    printf("status %d\n", k->status);
    printf("%d\n", k->policy_count);
    for (i = 0; i < k->policy_count; ++i)
      printf("%d|%s|%s|%#x\n", k->policies[i].subject_type, k->policies[i].subject, k->policies[i].object,
             k->policies[i].permission);
    printf("%d\n", k->subject_count);
    for (i = 0; i < k->subject_count; ++i)
      printf("%d|%s|%s|%d\n", k->subjects[i].subject_type, k->subjects[i].name, k->subjects[i].readable_name,
             k->subjects[i].package_type);
    printf("%d\n", k->resource_count);
    for (i = 0; i < k->resource_count; ++i) printf("%s\n", k->resources[i]);
    printf("%d\n", k->device_blacklist_count);
    for (i = 0; i < k->device_blacklist_count; ++i)
      printf("%d|%s|%d|%u|%d\n", k->device_blacklist[i].subject_type, k->device_blacklist[i].subject,
             k->device_blacklist[i].object, k->device_blacklist[i].uid, k->device_blacklist[i].readable_name[0]);
  }
  migration_free_policy(tree);
}

static int save_kid(int argc, char **argv) {
  MigrationPolicyRecord tree;
  KidctlMigrationRecord kid;
  KidPolicyRecord policy;
  KidSubjectRecord subject;
  KidDeviceBlacklistRecord device;
  char *resources[1];
  if (argc < 6) return -99999;
  memset(&tree, 0, sizeof tree);
  memset(&kid, 0, sizeof kid);
  memset(&policy, 0, sizeof policy);
  memset(&subject, 0, sizeof subject);
  memset(&device, 0, sizeof device);
  tree.path = argv[0];
  tree.kidctl = &kid;
  kid.status = (int)number(argc, argv, 1);
  policy.subject_type = 2;
  strncpy(policy.subject, argv[2], sizeof policy.subject - 1);
  strncpy(policy.object, argv[3], sizeof policy.object - 1);
  policy.permission = (unsigned)strtoul(argv[4], NULL, 0);
  subject.subject_type = 2;
  strncpy(subject.name, argv[2], sizeof subject.name - 1);
  strncpy(subject.readable_name, argv[2], sizeof subject.readable_name - 1);
  subject.package_type = 3;
  device.subject_type = 2;
  strncpy(device.subject, argv[2], sizeof device.subject - 1);
  device.object = PEXAR_SCENE_KID_CAMERA;
  device.uid = (unsigned)number(argc, argv, 5);
  resources[0] = argv[3];
  kid.policies = &policy;
  kid.policy_count = 1;
  kid.subjects = &subject;
  kid.subject_count = 1;
  kid.resources = resources;
  kid.resource_count = 1;
  kid.device_blacklist = &device;
  kid.device_blacklist_count = 1;
  return migration_save_policy(&tree);
}

int main(int argc, char **argv) {
  const char *f;
  KidSubjectRecord record;
  int count = -99999;
  if (argc < 2) {
    fprintf(stderr, "usage: kid_box_call FUNCTION [ARGS...]\n");
    return 64;
  }
  f = argv[1];
  argc -= 2;
  argv += 2;
  if (strcmp(f, "add_kid_subject") == 0) {
    printf("%d\n", pexar_scene_add_kid_subject(subject(argc, argv, 0, &record)));
  } else if (strcmp(f, "remove_kid_subject") == 0) {
    printf("%d\n", pexar_scene_remove_kid_subject(text(argc, argv, 0), (int)number(argc, argv, 1)));
  } else if (strcmp(f, "get_kid_subject") == 0) {
    const KidSubjectRecord *r = pexar_scene_get_kid_subject(&count);
    print_subjects(r, count);
  } else if (strcmp(f, "add_kid_resource") == 0) {
    printf("%d\n", pexar_scene_add_kid_resource(text(argc, argv, 0)));
  } else if (strcmp(f, "remove_kid_resource") == 0) {
    printf("%d\n", pexar_scene_remove_kid_resource(text(argc, argv, 0)));
  } else if (strcmp(f, "get_kid_resource") == 0) {
    char **list = pexar_scene_get_kid_resource(&count);
    print_texts(list, count);
  } else if (strcmp(f, "add_kid_policy") == 0) {
    printf("%d\n", pexar_scene_add_kid_policy(subject(argc, argv, 0, &record), text(argc, argv, 4),
                                              (int)strtol(argc > 5 ? argv[5] : "0", NULL, 0)));
  } else if (strcmp(f, "remove_kid_policy") == 0) {
    printf("%d\n", pexar_scene_remove_kid_policy(subject(argc, argv, 0, &record), text(argc, argv, 4)));
  } else if (strcmp(f, "get_kid_policy") == 0) {
    const KidPolicyRecord *r = pexar_scene_get_kid_policy(&count);
    print_policies(r, count);
  } else if (strcmp(f, "get_kid_policy_by_subject") == 0) {
    const KidPolicyRecord *r = pexar_scene_get_kid_policy_by_subject(subject(argc, argv, 0, &record), &count);
    print_policies(r, count);
  } else if (strcmp(f, "kid_add_device_blacklist") == 0) {
    printf("%d\n", pexar_scene_kid_add_device_blacklist(subject(argc, argv, 0, &record), (int)number(argc, argv, 4),
                                                        (unsigned)number(argc, argv, 5)));
  } else if (strcmp(f, "kid_remove_device_blacklist") == 0) {
    printf("%d\n", pexar_scene_kid_remove_device_blacklist(subject(argc, argv, 0, &record), (int)number(argc, argv, 4),
                                                           (unsigned)number(argc, argv, 5)));
  } else if (strcmp(f, "kid_get_device_blacklist") == 0) {
    const KidDeviceBlacklistRecord *r = pexar_scene_kid_get_device_blacklist(&count);
    print_devices(r, count);
  } else if (strcmp(f, "box_set_attr") == 0) {
    printf("%d\n", pexar_scene_box_set_attr(text(argc, argv, 0), text(argc, argv, 1), (int)number(argc, argv, 2)));
  } else if (strcmp(f, "box_get_attr") == 0) {
    printf("%d\n", pexar_scene_box_get_attr(text(argc, argv, 0), text(argc, argv, 1)));
  } else if (strcmp(f, "box_remove_box") == 0) {
    printf("%d\n", pexar_scene_box_remove_box(text(argc, argv, 0), text(argc, argv, 1)));
  } else if (strcmp(f, "box_add_user_protect") == 0) {
    printf("%d\n", pexar_scene_box_add_user_protect(text(argc, argv, 0)));
  } else if (strcmp(f, "box_remove_user_protect") == 0) {
    printf("%d\n", pexar_scene_box_remove_user_protect(text(argc, argv, 0)));
  } else if (strcmp(f, "box_is_user_protected") == 0) {
    printf("%d\n", pexar_scene_box_is_user_protected(text(argc, argv, 0)));
  } else if (strcmp(f, "migration_load_kid") == 0) {
    load_kid(text(argc, argv, 0));
  } else if (strcmp(f, "migration_save_kid") == 0) {
    printf("%d\n", save_kid(argc, argv));
  } else if (strcmp(f, "migration_save_null") == 0) {
    printf("%d\n", migration_save_policy(NULL));
  } else {
    fprintf(stderr, "kid_box_call: unknown function %s\n", f);
    return 64;
  }
  return 0;
}
