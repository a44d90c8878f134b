/*
 * libpexar_scene: read and change the zorv scene policies of this system.
 *
 * Every function first checks the program that hosts the library, then asks the
 * pexar-scene daemon (com.vardo.PexarScene on the system bus) for what it needs;
 * nothing is kept between calls. Functions answer an int return code unless told
 * otherwise:
 *
 *      0  success
 *     -1  a NULL or out-of-range argument, or an invalid parameter
 *     -2  the value already exists
 *     -3  the variable or the value does not exist
 *     -4  permission denied (a refused host program included)
 *     -5  the framework is disabled or not supported
 *     -6  read-only file system
 *   -100  any other failure of the library's own kinds (a failed load, a nonzero
 *         daemon reply, a missing module ...)
 *      1  a failure whose root cause lies outside the library (the bus or the daemon
 *         cannot be reached, a file that is not valid JSON ...)
 *
 * Failures are described in the system log (process name "pexar-scene").
 * Arrays and strings handed out are allocated with malloc and freed by the caller.
 * The functions may be called from any plain thread of the host program.
 */
#ifndef PEXAR_SCENE_H
#define PEXAR_SCENE_H

#include <stddef.h>

#if defined(__GNUC__) || defined(__clang__)
#define PEXAR_SCENE_API __attribute__((visibility("default")))
#else
#define PEXAR_SCENE_API
#endif

#ifdef __cplusplus
#define PEXAR_SCENE_NOEXCEPT noexcept
extern "C" {
#else
#define PEXAR_SCENE_NOEXCEPT
#endif

/* Return codes. */
#define PEXAR_SCENE_OK 0
#define PEXAR_SCENE_ERR_INVALID_ARGUMENT (-1)
#define PEXAR_SCENE_ERR_ALREADY_EXISTS (-2)
#define PEXAR_SCENE_ERR_NOT_FOUND (-3)
#define PEXAR_SCENE_ERR_PERMISSION_DENIED (-4)
#define PEXAR_SCENE_ERR_NOT_SUPPORTED (-5)
#define PEXAR_SCENE_ERR_READONLY_FS (-6)
#define PEXAR_SCENE_ERR_FAILED (-100)
#define PEXAR_SCENE_ERR_EXTERNAL 1

/* Module types: the modules of a scene. */
enum pexar_scene_module_type {
  PEXAR_SCENE_MODULE_EXECTL = 0,
  PEXAR_SCENE_MODULE_NETCTL = 1,
  PEXAR_SCENE_MODULE_FILECTL = 2,
  PEXAR_SCENE_MODULE_KMODCTL = 3,
  PEXAR_SCENE_MODULE_ADMCTL = 4,
  PEXAR_SCENE_MODULE_TASKCTL = 5,
  PEXAR_SCENE_MODULE_DEVCTL = 6,
  PEXAR_SCENE_MODULE_SCRIPTS = 7,         /* nested in exectl */
  PEXAR_SCENE_MODULE_TEMPORARY_FILES = 8, /* nested in exectl */
  PEXAR_SCENE_MODULE_STATIC_MEASUREMENT = 9,
  PEXAR_SCENE_MODULE_PBLKCTL = 10,
  PEXAR_SCENE_MODULE_BOXCTL = 11,
  PEXAR_SCENE_MODULE_ACCESSCTL = 12,
  PEXAR_SCENE_MODULE_KIDCTL = 13
};

/* Module status as the setters take it. The getters answer 0 (disabled),
 * 1 (enabled, interactive disabled or notice) or 2 (enabled, authorize). */
enum pexar_scene_module_status {
  PEXAR_SCENE_STATUS_DISABLED = 0,
  PEXAR_SCENE_STATUS_ENABLED = 1,
  PEXAR_SCENE_STATUS_AUTHORIZE = 2, /* exectl, netctl and devctl only */
  PEXAR_SCENE_STATUS_NOTICE = 3
};

/* How long a framework status set by pexar_scene_setstatus lasts. */
enum pexar_scene_effective_time {
  PEXAR_SCENE_EFFECTIVE_PERMANENT = 1,
  PEXAR_SCENE_EFFECTIVE_TEMPORARY = 2
};

/* ---- Module status ---- */

/* Switches a module of the caller's scene on or off and sets its interactive mode
 * (status as enum pexar_scene_module_status); the policy is regenerated, compiled
 * and sent. */
PEXAR_SCENE_API int pexar_scene_set_module_status(int module_type, int status) PEXAR_SCENE_NOEXCEPT;

/* The same, saving the scene and handing over the whole regenerated policy;
 * sync 1 asks the daemon to synchronise it. */
PEXAR_SCENE_API int pexar_scene_set_multi_module_status(int module_type, int status,
                                                        int sync) PEXAR_SCENE_NOEXCEPT;

/* 0, 1 or 2 (see above); 0 also while the framework is off or its status cannot
 * be read; -1 for an unknown module type or a scene that cannot be read. */
PEXAR_SCENE_API int pexar_scene_get_module_status(int module_type) PEXAR_SCENE_NOEXCEPT;

/* As pexar_scene_get_module_status, from the scene file alone. */
PEXAR_SCENE_API int pexar_scene_get_module_status_from_json(int module_type) PEXAR_SCENE_NOEXCEPT;

/* ---- Framework status, sm state and initial policy ---- */

/* 1 when the sm state is on, 0 when it is off or cannot be read. */
PEXAR_SCENE_API int pexar_scene_get_sm_status(void) PEXAR_SCENE_NOEXCEPT;

/* Sets the framework status (0, 2 or 4) permanently (1) or until restart (2). */
PEXAR_SCENE_API int pexar_scene_setstatus(int status, int effective_time) PEXAR_SCENE_NOEXCEPT;

/* The framework status: 2 or 4, and 0 for any other value or a failed query. */
PEXAR_SCENE_API int pexar_scene_getstatus(void) PEXAR_SCENE_NOEXCEPT;

/* Has the framework compile its initial policy. */
PEXAR_SCENE_API int pexar_scene_compile_init_policy(void) PEXAR_SCENE_NOEXCEPT;

/* ---- sm callers (only the platform's sm authorisation tool may call these) ---- */

PEXAR_SCENE_API int pexar_scene_sm_add_authorized_caller(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_sm_remove_authorized_caller(const char *path) PEXAR_SCENE_NOEXCEPT;

/* ---- Device control ----
 *
 * Device classes (dev_type): 1 interface, 2 device, 3 usb. Sub types: interface
 * 1-11, device 1-18, usb 0-20. Permissions (perm): 1 enable, 2 disable,
 * 5 readonly, 6 read_write, 7 read_exec, 8 read_write_exec. Network card types:
 * 1 wireless card, 2 netcard. USB group permission: 0 default, 1 enable,
 * 2 disable. Alarm status: 0 disabled, 1 authorize, 2 notice.
 *
 * Text fields going in end at their first NUL, which must lie inside the field
 * (else the call fails with 1), and must be valid UTF-8; a serial or name whose
 * first byte is NUL means "none". Text fields coming out are zero-filled and hold
 * at most the field's width minus one bytes. Arrays handed out hold exactly *count
 * records and are released with free(). */

/* A sub type of a device class with a permission (12 bytes). */
typedef struct DevctlTypeItem {
  int dev_type;
  int sub_type;
  int perm;
} DevctlTypeItem;

/* A USB device by product and vendor id with a permission (528 bytes). */
typedef struct DevctlPvidItem {
  int usb_type;       /* taken and handed back unchanged */
  unsigned int pid;
  unsigned int vid;
  char serial[256];   /* empty: no serial */
  int perm;
  char name[256];     /* empty: no name */
} DevctlPvidItem;

/* A network card by interface name (132 bytes). */
typedef struct DevctlNetcardItem {
  char name[128];
  int netcard_type;
} DevctlNetcardItem;

/* One USB device the framework reports (688 bytes). */
typedef struct DeviceInfoRecord {
  int usb_type;              /* the USB type (0-20) of the device's class */
  unsigned int first_id;
  unsigned int second_id;
  int perm;                  /* 1 enable, 2 disable, 5 readonly */
  char text1[128];
  char text2[128];
  char text3[128];
  char prefix[30];
  char name[256];            /* display name */
  unsigned char reserved[2]; /* zero */
} DeviceInfoRecord;

/* Add or remove sub types: adding one moves it into the list of its permission and
 * out of the other five lists of its class; removing takes it out of all six. Items
 * are saved one by one; the first failing item stops the batch. */
PEXAR_SCENE_API int pexar_scene_add_devctl_by_type(const DevctlTypeItem *items, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_devctl_by_type(const DevctlTypeItem *items,
                                                      int count) PEXAR_SCENE_NOEXCEPT;

/* Add or remove devices by id, as for the sub types, and hand each device's
 * permission to the framework. Adding answers how many devices were not yet in the
 * list of their permission (0 when all were); removing answers 0. With more than
 * one item, a device already listed (add) or not listed (remove) is passed over. */
PEXAR_SCENE_API int pexar_scene_add_devctl_by_pvid(const DevctlPvidItem *items, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_devctl_by_pvid(const DevctlPvidItem *items,
                                                      int count) PEXAR_SCENE_NOEXCEPT;

/* Block or unblock network cards; nothing changes unless every item is valid. */
PEXAR_SCENE_API int pexar_scene_add_devctl_by_netcard_name(const DevctlNetcardItem *items,
                                                           int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_devctl_by_netcard_name(const DevctlNetcardItem *items,
                                                              int count) PEXAR_SCENE_NOEXCEPT;

/* The enable, disable and readonly sub types of all classes / of one class; the
 * device ids of those three lists; the blocked network cards. NULL with *count 0
 * when there are none; NULL with *count untouched for a NULL count, a bad class or a
 * failure to read; NULL with the failure's code in *count when the caller's scene
 * cannot be chosen. */
PEXAR_SCENE_API DevctlTypeItem *pexar_scene_get_devctl_all_types(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API DevctlTypeItem *pexar_scene_get_devctl_by_type(int dev_type, int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API DevctlPvidItem *pexar_scene_get_devctl_all_pvid(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API DevctlNetcardItem *pexar_scene_get_devctl_netcard(int *count) PEXAR_SCENE_NOEXCEPT;

/* 1 when the sub type / device / card is in its disable list, 0 when not, else a
 * negative code (never 1 for a failure). A NULL serial stands for "no serial". */
PEXAR_SCENE_API int pexar_scene_devctl_is_type_disabled(int dev_type, int sub_type) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_is_pvid_disabled(int usb_type, unsigned int pid, unsigned int vid,
                                                        const char *serial) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_is_netcard_disabled(int netcard_type,
                                                           const char *name) PEXAR_SCENE_NOEXCEPT;

/* The permission of all USB devices as a group, and the module's alarm status:
 * the getters answer 0, 1 or 2, or a negative code. */
PEXAR_SCENE_API int pexar_scene_devctl_set_usb_group_perm(int perm) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_get_usb_group_perm(void) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_set_alarm_status(int status) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_get_alarm_status(void) PEXAR_SCENE_NOEXCEPT;

/* The USB devices the framework has seen (/sys/kernel/security/zorv/devctl/device_info),
 * one record per device in the order the file first names them. NULL with *count 0
 * when there are none; NULL with *count untouched on failure. */
PEXAR_SCENE_API DeviceInfoRecord *pexar_scene_read_sys_device_info(int *count) PEXAR_SCENE_NOEXCEPT;

#ifdef __cplusplus
} /* extern "C" */

/* Records that cross the C boundary have a fixed layout; each one gets its size
 * and field offsets checked here, e.g.
 *   PEXAR_SCENE_CHECK_LAYOUT(some_record, 288);
 *   PEXAR_SCENE_CHECK_OFFSET(some_record, name, 8); */
#define PEXAR_SCENE_CHECK_LAYOUT(type, size) \
  static_assert(sizeof(type) == (size), #type " must keep its C layout")
#define PEXAR_SCENE_CHECK_OFFSET(type, field, offset) \
  static_assert(offsetof(type, field) == (offset), #type "." #field " must keep its C offset")

PEXAR_SCENE_CHECK_LAYOUT(DevctlTypeItem, 12);
PEXAR_SCENE_CHECK_OFFSET(DevctlTypeItem, dev_type, 0);
PEXAR_SCENE_CHECK_OFFSET(DevctlTypeItem, sub_type, 4);
PEXAR_SCENE_CHECK_OFFSET(DevctlTypeItem, perm, 8);
PEXAR_SCENE_CHECK_LAYOUT(DevctlPvidItem, 528);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, usb_type, 0);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, pid, 4);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, vid, 8);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, serial, 12);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, perm, 268);
PEXAR_SCENE_CHECK_OFFSET(DevctlPvidItem, name, 272);
PEXAR_SCENE_CHECK_LAYOUT(DevctlNetcardItem, 132);
PEXAR_SCENE_CHECK_OFFSET(DevctlNetcardItem, name, 0);
PEXAR_SCENE_CHECK_OFFSET(DevctlNetcardItem, netcard_type, 128);
PEXAR_SCENE_CHECK_LAYOUT(DeviceInfoRecord, 688);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, usb_type, 0);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, first_id, 4);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, second_id, 8);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, perm, 12);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, text1, 16);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, text2, 144);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, text3, 272);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, prefix, 400);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, name, 430);
PEXAR_SCENE_CHECK_OFFSET(DeviceInfoRecord, reserved, 686);
#endif

#endif /* PEXAR_SCENE_H */
