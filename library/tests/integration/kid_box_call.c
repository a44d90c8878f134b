/* Calls one kid-mode or box export of libpexar_scene and prints what it gave.
 *
 *   kid_box_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_". A subject record is given
 * as four arguments: SUBJECT_TYPE NAME READABLE_NAME PACKAGE_TYPE; a text as
 * itself or NULL; numbers in decimal. The first line printed is the result (a
 * getter's count); a getter then prints one line per record, its fields joined
 * by "|" (the permission mask in hexadecimal). Exit status 0 when the call was
 * made, 64 for a bad command line. */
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
  } else {
    fprintf(stderr, "kid_box_call: unknown function %s\n", f);
    return 64;
  }
  return 0;
}
