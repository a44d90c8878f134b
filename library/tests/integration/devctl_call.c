/* Calls one device-control export of libpexar_scene and prints what it returned.
 *
 *   devctl_call FUNCTION [ARGS...]
 *
 * FUNCTION is an export's name without "pexar_scene_". Integers are given in
 * decimal; a text as itself or NULL. A batch takes its items as arguments (their
 * count is their number), each item's fields separated by commas:
 *   type item     CLASS,SUB_TYPE,PERM                  (3,8,2)
 *   device item   USB_TYPE,PID,VID,SERIAL,PERM,NAME    (8,1921,21863,SN1,2,Cruzer)
 *   network card  NAME,TYPE                            (wlan0,1)
 * An empty serial or name is an absent one. "NULL" alone passes a NULL array with
 * the count 1, "EMPTY" a valid array with the count 0.
 *
 * An int result is printed on a line of its own. A getter prints the count it
 * wrote (-7 when it wrote none), then "NULL" or one record a line:
 *   type item     CLASS SUB_TYPE PERM
 *   device item   USB_TYPE PID VID "SERIAL" PERM "NAME"
 *   network card  "NAME" TYPE
 *   device info   USB_TYPE FIRST_ID SECOND_ID PERM "TEXT1" "TEXT2" "TEXT3" "PREFIX" "NAME"
 * The exit status is 0 when the call could be made, 64 for a bad command line. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

#define MAX_ITEMS 16

static void usage(const char *why) {
  fprintf(stderr, "devctl_call: %s\n", why);
  exit(64);
}

/* The comma-separated fields of `item` (changed in place); their number. */
static int fields(char *item, char **out, int max) {
  int n = 0;
  char *at = item;
  for (;;) {
    char *comma = strchr(at, ',');
    if (n == max) usage("too many fields in an item");
    out[n++] = at;
    if (comma == NULL) break;
    *comma = '\0';
    at = comma + 1;
  }
  return n;
}

static void copy_text(char *field, size_t size, const char *text) {
  memset(field, 0, size);
  strncpy(field, text, size - 1);
}

static int type_items(int argc, char **argv, DevctlTypeItem *items) {
  int i;
  for (i = 0; i < argc && i < MAX_ITEMS; ++i) {
    char *f[3];
    if (fields(argv[i], f, 3) != 3) usage("a type item has three fields");
    items[i].dev_type = atoi(f[0]);
    items[i].sub_type = atoi(f[1]);
    items[i].perm = atoi(f[2]);
  }
  return i;
}

static int device_items(int argc, char **argv, DevctlPvidItem *items) {
  int i;
  for (i = 0; i < argc && i < MAX_ITEMS; ++i) {
    char *f[6];
    if (fields(argv[i], f, 6) != 6) usage("a device item has six fields");
    memset(&items[i], 0, sizeof items[i]);
    items[i].usb_type = atoi(f[0]);
    items[i].pid = (unsigned)strtoul(f[1], NULL, 10);
    items[i].vid = (unsigned)strtoul(f[2], NULL, 10);
    copy_text(items[i].serial, sizeof items[i].serial, f[3]);
    items[i].perm = atoi(f[4]);
    copy_text(items[i].name, sizeof items[i].name, f[5]);
  }
  return i;
}

static int card_items(int argc, char **argv, DevctlNetcardItem *items) {
  int i;
  for (i = 0; i < argc && i < MAX_ITEMS; ++i) {
    char *f[2];
    if (fields(argv[i], f, 2) != 2) usage("a network card has two fields");
    copy_text(items[i].name, sizeof items[i].name, f[0]);
    items[i].netcard_type = atoi(f[1]);
  }
  return i;
}

/* The array and count a batch passes: NULL, EMPTY or the items. */
#define BATCH(fn, parse, type)                                           \
  do {                                                                   \
    type items_[MAX_ITEMS];                                              \
    memset(items_, 0, sizeof items_);                                    \
    if (argc == 1 && strcmp(argv[0], "NULL") == 0) return fn(NULL, 1);   \
    if (argc == 1 && strcmp(argv[0], "EMPTY") == 0) return fn(items_, 0); \
    return fn(items_, parse(argc, argv, items_));                        \
  } while (0)

static int batch(const char *name, int argc, char **argv) {
  if (strcmp(name, "add_devctl_by_type") == 0) BATCH(pexar_scene_add_devctl_by_type, type_items, DevctlTypeItem);
  if (strcmp(name, "remove_devctl_by_type") == 0) BATCH(pexar_scene_remove_devctl_by_type, type_items, DevctlTypeItem);
  if (strcmp(name, "add_devctl_by_pvid") == 0) BATCH(pexar_scene_add_devctl_by_pvid, device_items, DevctlPvidItem);
  if (strcmp(name, "remove_devctl_by_pvid") == 0)
    BATCH(pexar_scene_remove_devctl_by_pvid, device_items, DevctlPvidItem);
  if (strcmp(name, "add_devctl_by_netcard_name") == 0)
    BATCH(pexar_scene_add_devctl_by_netcard_name, card_items, DevctlNetcardItem);
  if (strcmp(name, "remove_devctl_by_netcard_name") == 0)
    BATCH(pexar_scene_remove_devctl_by_netcard_name, card_items, DevctlNetcardItem);
  usage("unknown function");
  return 0;
}

static int getter(const char *name, int argc, char **argv) {
  int count = -7;
  int i;
  if (strcmp(name, "get_devctl_all_types") == 0 || strcmp(name, "get_devctl_by_type") == 0) {
    DevctlTypeItem *r = strcmp(name, "get_devctl_all_types") == 0
                            ? pexar_scene_get_devctl_all_types(&count)
                            : pexar_scene_get_devctl_by_type(argc > 0 ? atoi(argv[0]) : 0, &count);
    printf("%d\n", count);
    if (r == NULL) printf("NULL\n");
    for (i = 0; r != NULL && i < count; ++i) printf("%d %d %d\n", r[i].dev_type, r[i].sub_type, r[i].perm);
    free(r);
    return 1;
  }
  if (strcmp(name, "get_devctl_all_pvid") == 0) {
    DevctlPvidItem *r = pexar_scene_get_devctl_all_pvid(&count);
    printf("%d\n", count);
    if (r == NULL) printf("NULL\n");
    for (i = 0; r != NULL && i < count; ++i)
      printf("%d %u %u \"%s\" %d \"%s\"\n", r[i].usb_type, r[i].pid, r[i].vid, r[i].serial, r[i].perm, r[i].name);
    free(r);
    return 1;
  }
  if (strcmp(name, "get_devctl_netcard") == 0) {
    DevctlNetcardItem *r = pexar_scene_get_devctl_netcard(&count);
    printf("%d\n", count);
    if (r == NULL) printf("NULL\n");
    for (i = 0; r != NULL && i < count; ++i) printf("\"%s\" %d\n", r[i].name, r[i].netcard_type);
    free(r);
    return 1;
  }
  if (strcmp(name, "read_sys_device_info") == 0) {
    DeviceInfoRecord *r = pexar_scene_read_sys_device_info(&count);
    printf("%d\n", count);
    if (r == NULL) printf("NULL\n");
    for (i = 0; r != NULL && i < count; ++i)
      printf("%d %u %u %d \"%s\" \"%s\" \"%s\" \"%s\" \"%s\"\n", r[i].usb_type, r[i].first_id, r[i].second_id,
             r[i].perm, r[i].text1, r[i].text2, r[i].text3, r[i].prefix, r[i].name);
    free(r);
    return 1;
  }
  return 0;
}

static int scalar(const char *name, int argc, char **argv) {
  const char *text = argc > 3 ? (strcmp(argv[3], "NULL") == 0 ? NULL : argv[3]) : NULL;
  if (strcmp(name, "devctl_is_type_disabled") == 0 && argc == 2)
    return pexar_scene_devctl_is_type_disabled(atoi(argv[0]), atoi(argv[1]));
  if (strcmp(name, "devctl_is_pvid_disabled") == 0 && argc == 4)
    return pexar_scene_devctl_is_pvid_disabled(atoi(argv[0]), (unsigned)strtoul(argv[1], NULL, 10),
                                               (unsigned)strtoul(argv[2], NULL, 10), text);
  if (strcmp(name, "devctl_is_netcard_disabled") == 0 && argc == 2)
    return pexar_scene_devctl_is_netcard_disabled(atoi(argv[0]), strcmp(argv[1], "NULL") == 0 ? NULL : argv[1]);
  if (strcmp(name, "devctl_set_usb_group_perm") == 0 && argc == 1)
    return pexar_scene_devctl_set_usb_group_perm(atoi(argv[0]));
  if (strcmp(name, "devctl_get_usb_group_perm") == 0 && argc == 0) return pexar_scene_devctl_get_usb_group_perm();
  if (strcmp(name, "devctl_set_alarm_status") == 0 && argc == 1)
    return pexar_scene_devctl_set_alarm_status(atoi(argv[0]));
  if (strcmp(name, "devctl_get_alarm_status") == 0 && argc == 0) return pexar_scene_devctl_get_alarm_status();
  return batch(name, argc, argv);
}

int main(int argc, char **argv) {
  if (argc < 2) usage("usage: devctl_call FUNCTION [ARGS...]");
  if (getter(argv[1], argc - 2, argv + 2)) return 0;
  printf("%d\n", scalar(argv[1], argc - 2, argv + 2));
  return 0;
}
