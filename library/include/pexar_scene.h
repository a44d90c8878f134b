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
#include <stdint.h>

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

/* ---- Exceptions of protected files and tasks ----
 *
 * An exception names one protected resource and the values (program paths,
 * package names or other subject texts) exempted from its protection.
 *
 * resource_type: 1 a path of the protection list (an existing path is made
 * canonical, a directory written as its path followed by "/" and "*"); 2 the
 * same, and a path that does not exist names everything below it; 3 a package of the package
 * protection list (file control only); 0 and 4 are refused by file control and
 * name a path of the task protection list as given for task control.
 * exception_type: 1 and 2 make each value a canonical path (it must exist); 0, 3
 * and 4 keep the values as given. Larger types are refused with -1.
 *
 * Adding a value that is already there gives -2 (several values: when none is
 * new); removing values that are not there changes nothing; removing the last
 * value, or clearing the resource, deletes its exception. */

/* All exceptions of one resource, as the getters hand them out. */
typedef struct ExceptionPolicyRecord {
  char *name;           /* the resource */
  char **values;        /* value_count values, no terminating NULL */
  uint64_t value_count;
} ExceptionPolicyRecord;

PEXAR_SCENE_API int pexar_scene_filectl_exception_add(unsigned int resource_type, const char *resource,
                                                      unsigned int exception_type,
                                                      const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_exception_remove(unsigned int resource_type, const char *resource,
                                                         unsigned int exception_type,
                                                         const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_exception_multi_add(unsigned int resource_type, const char *resource,
                                                            unsigned int exception_type, const char **values,
                                                            int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_exception_multi_remove(unsigned int resource_type,
                                                               const char *resource,
                                                               unsigned int exception_type,
                                                               const char **values,
                                                               int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_exception_clear_resource_policy(unsigned int resource_type,
                                                                        const char *resource)
    PEXAR_SCENE_NOEXCEPT;
/* NULL when there is no exception or on failure (*count is then left as it was). */
PEXAR_SCENE_API ExceptionPolicyRecord *pexar_scene_filectl_exception_get_policy(int *count)
    PEXAR_SCENE_NOEXCEPT;
/* Frees what a getter returned, with the count it wrote; NULL or a count of 0 or
 * less does nothing. Either free function takes the records of either getter. */
PEXAR_SCENE_API void pexar_scene_filectl_exception_policy_free(ExceptionPolicyRecord *records,
                                                               int count) PEXAR_SCENE_NOEXCEPT;

PEXAR_SCENE_API int pexar_scene_taskctl_exception_add(unsigned int resource_type, const char *resource,
                                                      unsigned int exception_type,
                                                      const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_remove(unsigned int resource_type, const char *resource,
                                                         unsigned int exception_type,
                                                         const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_multi_add(unsigned int resource_type, const char *resource,
                                                            unsigned int exception_type, const char **values,
                                                            int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_multi_remove(unsigned int resource_type,
                                                               const char *resource,
                                                               unsigned int exception_type,
                                                               const char **values,
                                                               int count) PEXAR_SCENE_NOEXCEPT;
/* The _by_pid forms take the program of a running process as the resource; a
 * process that cannot be identified gives -100 and changes nothing. */
PEXAR_SCENE_API int pexar_scene_taskctl_exception_add_by_pid(int pid, unsigned int exception_type,
                                                             const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_remove_by_pid(int pid, unsigned int exception_type,
                                                                const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_multi_add_by_pid(int pid, unsigned int exception_type,
                                                                   const char **values,
                                                                   int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_multi_remove_by_pid(int pid, unsigned int exception_type,
                                                                      const char **values,
                                                                      int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_clear_resource_policy(const char *resource)
    PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_exception_clear_resource_policy_by_pid(int pid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API ExceptionPolicyRecord *pexar_scene_taskctl_exception_get_policy(int *count)
    PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API void pexar_scene_taskctl_exception_policy_free(ExceptionPolicyRecord *records,
                                                               int count) PEXAR_SCENE_NOEXCEPT;

/* ---- Self-protection exceptions ----
 *
 * The programs (type 1) and packages (type 3) that may act on the protection
 * system itself, kept in the fixed self-protection scene whichever program calls;
 * other types give -1. Changing them needs the right to change the module. */
PEXAR_SCENE_API int pexar_scene_filectl_self_protect_exception_add(unsigned int type,
                                                                   const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_self_protect_exception_remove(unsigned int type,
                                                                      const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_kmodctl_self_protect_exception_add(int type, const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_kmodctl_self_protect_exception_remove(int type,
                                                                      const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_self_protect_exception_add(int type, const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_self_protect_exception_remove(int type,
                                                                      const char *value) PEXAR_SCENE_NOEXCEPT;

/* ---- Task protection by process id ----
 *
 * The program of a running process added to or removed from the task protection
 * list; a process that cannot be identified gives -100 and changes nothing (for
 * the multi forms: any one of them). */
PEXAR_SCENE_API int pexar_scene_taskctl_add_by_pid(int pid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_remove_by_pid(int pid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_add_by_pid(const int *pids, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_remove_by_pid(const int *pids, int count) PEXAR_SCENE_NOEXCEPT;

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

PEXAR_SCENE_CHECK_LAYOUT(ExceptionPolicyRecord, 24);
static_assert(alignof(ExceptionPolicyRecord) == 8, "ExceptionPolicyRecord must keep its C alignment");
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, name, 0);
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, values, 8);
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, value_count, 16);
#endif

#endif /* PEXAR_SCENE_H */
