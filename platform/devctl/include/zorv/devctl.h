/*
 * libzorv_devctl (soname libzorv_devctl.so.1): device permissions of the zorv
 * framework's device control, one device add-on record at a time.
 *
 * Each function reads the record only during the call and keeps no pointer to it
 * (hence const; the pointer type is ours to choose). Results: 0 on success, a
 * negative errno value on failure: -EINVAL for a NULL or invalid record (action
 * not 1 or 2, kind not 1 or 2, permission not -1, 0 or 5, sub kind not 0 for a
 * USB device or not 1 or 2 for a network card), -ENOENT when the device has no
 * permission to remove or update, -EIO when the library's own records cannot be
 * read or written.
 *
 * A permission belongs to one device: for a USB device its kind, pid, vid and
 * serial (name); for a network card its kind, sub kind and name. The record's own
 * action field does not choose the operation; the function does.
 */
#ifndef ZORV_DEVCTL_H
#define ZORV_DEVCTL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DEVCTL_RECORD_SIZE 288
#define DEVCTL_NAME_SIZE 256

/* action */
#define DEVCTL_ACTION_ADD 1
#define DEVCTL_ACTION_REMOVE 2
/* kind */
#define DEVCTL_KIND_USB 1     /* USB device by product and vendor id */
#define DEVCTL_KIND_NETCARD 2 /* network card by name */
/* sub_kind: 0 for a USB device; for a network card its type */
#define DEVCTL_NETCARD_WIRELESS 1
#define DEVCTL_NETCARD_WIRED 2
/* perm */
#define DEVCTL_PERM_ALLOW 0
#define DEVCTL_PERM_DISALLOW (-1)
#define DEVCTL_PERM_READONLY 5

/* The 288-byte device add-on record; every field little-endian (the host order on
 * the platforms the framework runs on). */
struct devctl_addon_record {
  int32_t action;              /* offset 0: DEVCTL_ACTION_* */
  int32_t sub_kind;            /* offset 4 */
  int32_t kind;                /* offset 8: DEVCTL_KIND_* */
  int32_t perm;                /* offset 12: DEVCTL_PERM_* (network cards: DISALLOW) */
  uint8_t reserved[8];         /* offset 16: zero */
  uint32_t pid;                /* offset 24: product id; 0 for a network card */
  uint32_t vid;                /* offset 28: vendor id; 0 for a network card */
  char name[DEVCTL_NAME_SIZE]; /* offset 32: serial or card name, at most 255 bytes, zero-padded */
};

#ifdef __cplusplus
static_assert(sizeof(struct devctl_addon_record) == DEVCTL_RECORD_SIZE, "record size");
static_assert(offsetof(struct devctl_addon_record, pid) == 24, "record layout");
static_assert(offsetof(struct devctl_addon_record, name) == 32, "record layout");
#else
_Static_assert(sizeof(struct devctl_addon_record) == DEVCTL_RECORD_SIZE, "record size");
_Static_assert(offsetof(struct devctl_addon_record, pid) == 24, "record layout");
_Static_assert(offsetof(struct devctl_addon_record, name) == 32, "record layout");
#endif

/* Gives the device the record's permission; a device that has one gets the new one. */
int devctl_add_perm(const struct devctl_addon_record *record);
/* Takes the device's permission away (the record's permission is not compared). */
int devctl_remove_perm(const struct devctl_addon_record *record);
/* Changes the permission of a device that has one. */
int devctl_update_perm(const struct devctl_addon_record *record);

#ifdef __cplusplus
}
#endif

#endif /* ZORV_DEVCTL_H */
