/* The device-control exports end to end: a C caller of the built library against
 * the real daemon, the device-control stand-in and the sandbox's framework files.
 *
 *   devctl_exports
 *
 * The sandbox test prepares the default scene with every device list empty, lists
 * this program as a caller and writes the framework's device information file.
 * Every check that fails is printed on standard error; the exit status is the
 * number of failed checks (0: all passed). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pexar_scene.h>

#define POLICY_FILE "/etc/zorv/policy/wyb-defender.json.policy"
/* The framework keeps only the last record written here, so each delivery check must follow the
   call it verifies. */
#define DELIVER_FILE "/sys/kernel/security/zorv/pexar_devctl/policy_deliver"

/* Every failed CHECK adds one, and main returns the total as the exit status. */
static int failures;

/* A failure is counted and printed but never stops the run, so one run lists every failing check
   with its line and expression. */
#define CHECK(cond)                                                    \
  do {                                                                 \
    if (!(cond)) {                                                     \
      ++failures;                                                      \
      fprintf(stderr, "FAIL line %d: %s\n", __LINE__, #cond);          \
    }                                                                  \
  } while (0)

/* Both sides are cast to long and evaluated once, so int results, counts and unsigned ids compare
   alike and print with %ld. */
#define CHECK_EQ(got, want)                                                              \
  do {                                                                                   \
    long g_ = (long)(got), w_ = (long)(want);                                            \
    if (g_ != w_) {                                                                      \
      ++failures;                                                                        \
      fprintf(stderr, "FAIL line %d: %s is %ld, expected %ld\n", __LINE__, #got, g_, w_); \
    }                                                                                    \
  } while (0)

/* Whole file into buf (NUL-terminated); the number of bytes, or -1. */
static long read_file(const char *path, char *buf, size_t cap) {
  /* Binary mode keeps the delivered record's bytes unchanged. */
  FILE *f = fopen(path, "rb");
  size_t n;
  if (f == NULL) return -1;
  /* At most cap - 1 bytes are read, leaving room for the terminator written below. */
  n = fread(buf, 1, cap - 1, f);
  fclose(f);
  buf[n] = '\0';
  return (long)n;
}

static int policy_has(const char *line) {
  /* Static keeps the 1 MiB buffer off the stack; a missing file counts as not holding the line. */
  static char text[1 << 20];
  if (read_file(POLICY_FILE, text, sizeof text) < 0) return 0;
  /* strstr matches anywhere in the text, so a pattern with embedded newlines checks several
     consecutive rule lines together. */
  return strstr(text, line) != NULL;
}

/* Four little-endian bytes become a signed 32-bit value: ff ff ff ff gives 0xffffffff, above
   0x7fffffff, so it returns -1. */
static long le32(const unsigned char *p) {
  unsigned long v = (unsigned long)p[0] | (unsigned long)p[1] << 8 | (unsigned long)p[2] << 16 |
                    (unsigned long)p[3] << 24;
  return v > 0x7fffffffUL ? (long)v - 0x100000000L : (long)v;
}

/* The record the framework file last received. */
static void check_delivered(int line, long action, long sub_kind, long kind, long perm, unsigned long pid,
                            unsigned long vid, const char *text) {
  /* The record is 288 bytes, and read_file needs one more byte for its terminator. */
  unsigned char r[289];
  size_t i;
  /* Layout: action, sub kind, kind, perm, two zero words, then pid and vid masked back to
     unsigned, then the text at offset 32; for example pid 0x0781 arrives as bytes 81 07 00 00. */
  int ok = read_file(DELIVER_FILE, (char *)r, sizeof r) == 288 && le32(r) == action && le32(r + 4) == sub_kind &&
           le32(r + 8) == kind && le32(r + 12) == perm && le32(r + 16) == 0 && le32(r + 20) == 0 &&
           (unsigned long)(le32(r + 24) & 0xffffffffL) == pid && (unsigned long)(le32(r + 28) & 0xffffffffL) == vid &&
           strncmp((const char *)r + 32, text, 256) == 0;
  /* Every byte after the text must be zero, so for "SN1" bytes 35 to 287 are zero and no longer
     earlier text is left behind. */
  for (i = 32 + strlen(text); ok && i < 288; ++i) ok = r[i] == 0;
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAIL line %d: the delivered record is not action %ld kind %ld/%ld perm %ld %s\n", line, action,
            kind, sub_kind, perm, text);
  }
}
/* The caller's __LINE__ is passed, so a failure names the check site rather than the helper. */
#define CHECK_DELIVERED(...) check_delivered(__LINE__, __VA_ARGS__)

/* The item is zeroed first, so copying at most size - 1 bytes always leaves a terminator and zero
   padding. */
static DevctlPvidItem device(int usb_type, unsigned pid, unsigned vid, const char *serial, int perm, const char *name) {
  DevctlPvidItem d;
  memset(&d, 0, sizeof d);
  d.usb_type = usb_type;
  d.pid = pid;
  d.vid = vid;
  strncpy(d.serial, serial, sizeof d.serial - 1);
  d.perm = perm;
  strncpy(d.name, name, sizeof d.name - 1);
  return d;
}

static DevctlNetcardItem card(const char *name, int type) {
  DevctlNetcardItem c;
  memset(&c, 0, sizeof c);
  strncpy(c.name, name, sizeof c.name - 1);
  c.netcard_type = type;
  return c;
}

/* Each item is dev_type, sub_type and perm; perm 2 blocks, 1 enables, and 5 gives the hdmi rule
   that allows use and forbids write, which does not count as disabled. */
static void sub_types(void) {
  DevctlTypeItem blocked[3] = {{3, 8, 2}, {2, 1, 2}, {1, 6, 5}};
  DevctlTypeItem enable_storage = {3, 8, 1};
  DevctlTypeItem unblock_bluetooth = {2, 1, 1};
  DevctlTypeItem *items;
  int count = -7;

  CHECK_EQ(pexar_scene_add_devctl_by_type(blocked, 3), 0);
  CHECK(policy_has("disallow * * \"mass_storage\" usb {use, write}"));
  CHECK(policy_has("disallow * * * bluetooth {use, write}"));
  CHECK(policy_has("allow * * * hdmi {use}\ninteractive = 0\ndisallow * * * hdmi {write}"));
  CHECK_EQ(pexar_scene_devctl_is_type_disabled(3, 8), 1);
  CHECK_EQ(pexar_scene_devctl_is_type_disabled(2, 1), 1);
  CHECK_EQ(pexar_scene_devctl_is_type_disabled(1, 6), 0);
  /* Adding an item already in its list fails with -2. */
  CHECK_EQ(pexar_scene_add_devctl_by_type(blocked, 1), -2);

  /* Enabling mass storage moves it out of the disable list. */
  CHECK_EQ(pexar_scene_add_devctl_by_type(&enable_storage, 1), 0);
  CHECK_EQ(pexar_scene_devctl_is_type_disabled(3, 8), 0);
  CHECK(policy_has("allow * * \"mass_storage\" usb {use, write}"));
  CHECK(!policy_has("disallow * * \"mass_storage\" usb {use, write}"));

  /* The expected order is ascending dev_type, not the order in which the items were added. */
  items = pexar_scene_get_devctl_all_types(&count);
  CHECK_EQ(count, 3);
  if (items != NULL && count == 3) {
    CHECK(items[0].dev_type == 1 && items[0].sub_type == 6 && items[0].perm == 5);
    CHECK(items[1].dev_type == 2 && items[1].sub_type == 1 && items[1].perm == 2);
    CHECK(items[2].dev_type == 3 && items[2].sub_type == 8 && items[2].perm == 1);
  }
  /* The caller owns the returned array and releases it with free. */
  free(items);
  items = pexar_scene_get_devctl_by_type(2, &count);
  CHECK_EQ(count, 1);
  free(items);
  /* Count is reset so that the check below proves a NULL result leaves it untouched. */
  count = -7;
  CHECK(pexar_scene_get_devctl_by_type(4, &count) == NULL);
  CHECK_EQ(count, -7);

  /* Removing takes the sub type out of whatever list holds it. */
  CHECK_EQ(pexar_scene_remove_devctl_by_type(&unblock_bluetooth, 1), 0);
  CHECK_EQ(pexar_scene_devctl_is_type_disabled(2, 1), 0);
  /* No rule mentions bluetooth once its only item is gone. */
  CHECK(!policy_has("bluetooth"));
  /* A zero count and a NULL array are both rejected with -1. */
  CHECK_EQ(pexar_scene_add_devctl_by_type(blocked, 0), -1);
  CHECK_EQ(pexar_scene_add_devctl_by_type(NULL, 1), -1);
}

static void devices_by_id(void) {
  DevctlPvidItem stick = device(8, 0x0781, 0x5567, "SN1", 2, "Cruzer");
  DevctlPvidItem stick_readonly = device(8, 0x0781, 0x5567, "SN1", 5, "");
  DevctlPvidItem batch[2];
  DevctlPvidItem unterminated = device(8, 1, 2, "", 1, "");
  DevctlPvidItem *items;
  int count = -7;

  /* Adds by id return 1 here; a perm 2 item is delivered as action 1, kind 1, perm -1. */
  CHECK_EQ(pexar_scene_add_devctl_by_pvid(&stick, 1), 1);
  CHECK_DELIVERED(1, 0, 1, -1, 0x0781, 0x5567, "SN1");
  CHECK_EQ(pexar_scene_devctl_is_pvid_disabled(8, 0x0781, 0x5567, "SN1"), 1);
  /* An entry with a serial does not match a query without one. */
  CHECK_EQ(pexar_scene_devctl_is_pvid_disabled(8, 0x0781, 0x5567, NULL), 0);

  CHECK_EQ(pexar_scene_add_devctl_by_pvid(&stick_readonly, 1), 1); /* moved: an update */
  CHECK_DELIVERED(1, 0, 1, 5, 0x0781, 0x5567, "SN1");
  CHECK_EQ(pexar_scene_devctl_is_pvid_disabled(8, 0x0781, 0x5567, "SN1"), 0);

  batch[0] = device(3, 0x046d, 0xc52b, "", 1, "Receiver");
  batch[1] = stick_readonly; /* listed already: passed over, its record sent again */
  /* The batch result is 1, and the last record delivered is the second item's. */
  CHECK_EQ(pexar_scene_add_devctl_by_pvid(batch, 2), 1);
  CHECK_DELIVERED(1, 0, 1, 5, 0x0781, 0x5567, "SN1");
  /* An item whose entry already exists fails with -2. */
  CHECK_EQ(pexar_scene_add_devctl_by_pvid(&stick_readonly, 1), -2);

  items = pexar_scene_get_devctl_all_pvid(&count);
  CHECK_EQ(count, 2);
  if (items != NULL && count == 2) {
    CHECK(items[0].perm == 1 && items[0].pid == 0x046d && items[0].serial[0] == '\0' &&
          strcmp(items[0].name, "Receiver") == 0);
    /* The stick's name is now empty because the update replaced its entry with stick_readonly. */
    CHECK(items[1].perm == 5 && items[1].vid == 0x5567 && strcmp(items[1].serial, "SN1") == 0 &&
          items[1].name[0] == '\0');
  }
  free(items);

  CHECK_EQ(pexar_scene_remove_devctl_by_pvid(&stick_readonly, 1), 0);
  CHECK_DELIVERED(2, 0, 1, 5, 0x0781, 0x5567, "SN1");
  /* Removing an item that is not listed fails with -3. */
  CHECK_EQ(pexar_scene_remove_devctl_by_pvid(&stick_readonly, 1), -3);

  /* The serial fills its whole field with no terminator; the check expects the add to succeed
     anyway. */
  memset(unterminated.serial, 'x', sizeof unterminated.serial);
  CHECK_EQ(pexar_scene_add_devctl_by_pvid(&unterminated, 1), 1);
}

static void network_cards(void) {
  DevctlNetcardItem cards[2];
  DevctlNetcardItem bad[2];
  DevctlNetcardItem *items;
  int count = -7;

  cards[0] = card("wlan0", 1);
  cards[1] = card("eth0", 2);
  CHECK_EQ(pexar_scene_add_devctl_by_netcard_name(cards, 2), 0);
  /* Only the last record survives in the file: eth0, with its card type 2 as sub kind and kind 2. */
  CHECK_DELIVERED(1, 2, 2, -1, 0, 0, "eth0");
  CHECK_EQ(pexar_scene_devctl_is_netcard_disabled(1, "wlan0"), 1);
  /* The card type must match as well as the name. */
  CHECK_EQ(pexar_scene_devctl_is_netcard_disabled(2, "wlan0"), 0);
  items = pexar_scene_get_devctl_netcard(&count);
  CHECK_EQ(count, 2);
  if (items != NULL && count == 2) CHECK(strcmp(items[0].name, "wlan0") == 0 && items[1].netcard_type == 2);
  free(items);

  /* A count of 1 passes only cards[0], wlan0. */
  CHECK_EQ(pexar_scene_remove_devctl_by_netcard_name(cards, 1), 0);
  CHECK_DELIVERED(2, 1, 2, -1, 0, 0, "wlan0");
  CHECK_EQ(pexar_scene_devctl_is_netcard_disabled(1, "wlan0"), 0);

  bad[0] = card("eth1", 2);
  bad[1] = card("eth2", 3);
  /* One bad card type fails the whole batch with -1, and the check below shows that eth1 was not
     kept either. */
  CHECK_EQ(pexar_scene_add_devctl_by_netcard_name(bad, 2), -1);
  CHECK_EQ(pexar_scene_devctl_is_netcard_disabled(2, "eth1"), 0);
}

static void module_settings(void) {
  CHECK_EQ(pexar_scene_devctl_get_usb_group_perm(), 0);
  CHECK_EQ(pexar_scene_devctl_set_usb_group_perm(2), 0);
  CHECK_EQ(pexar_scene_devctl_get_usb_group_perm(), 2);
  /* Group perm 2 allows hubs and disallows every other usb device. */
  CHECK(policy_has("allow * * \"hub\" usb {use, write}\ninteractive = 0\ndisallow * * * usb {use, write}"));
  CHECK_EQ(pexar_scene_devctl_set_usb_group_perm(3), -1);
  /* Resets the value so the rule above does not stay in the policy. */
  CHECK_EQ(pexar_scene_devctl_set_usb_group_perm(0), 0);

  CHECK_EQ(pexar_scene_devctl_get_alarm_status(), 0);
  CHECK_EQ(pexar_scene_devctl_set_alarm_status(2), 0);
  CHECK_EQ(pexar_scene_devctl_get_alarm_status(), 2);
  /* The alarm status appears as interactive in the hdmi rule added by sub_types, so this depends
     on sub_types running first. */
  CHECK(policy_has("allow * * * hdmi {use}\ninteractive = 2\ndisallow * * * hdmi {write}"));
  CHECK_EQ(pexar_scene_devctl_set_alarm_status(-1), -1);
}

static void device_information(void) {
  int count = -7;
  /* Of the four lines the sandbox writes, the two for the same device merge into one record and
     the line not in the device format is skipped, which leaves 2. */
  DeviceInfoRecord *records = pexar_scene_read_sys_device_info(&count);
  CHECK_EQ(count, 2);
  if (records != NULL && count == 2) {
    CHECK(records[0].usb_type == 8 && records[0].first_id == 0x12ab && records[0].second_id == 0xcd34);
    CHECK_EQ(records[0].perm, 1); /* merged: disable, then enable */
    /* The name joins the line's second and first text with an underscore; the prefix is the port
       text before its colon. */
    CHECK(strcmp(records[0].name, "Maker_Disk") == 0 && strcmp(records[0].prefix, "1-1") == 0);
    CHECK(records[0].reserved[0] == 0 && records[0].reserved[1] == 0);
    /* A "(null)" text in the line yields the name "unknown". */
    CHECK(records[1].usb_type == 1 && strcmp(records[1].name, "unknown") == 0 && records[1].perm == 5);
  }
  free(records);
  /* A NULL count pointer yields NULL. */
  CHECK(pexar_scene_read_sys_device_info(NULL) == NULL);
}

/* The order matters: each section builds on the scene state the earlier ones leave behind. */
int main(void) {
  sub_types();
  devices_by_id();
  network_cards();
  module_settings();
  device_information();
  if (failures == 0) printf("all checks passed\n");
  /* Capping at 125 keeps a failure count such as 256 from wrapping to 0 in the 8-bit status and
     stays below the codes shells reserve from 126 up. */
  return failures > 125 ? 125 : failures;
}
