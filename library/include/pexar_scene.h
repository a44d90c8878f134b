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
 * Not every function answers 0 on success: the getters and predicates answer
 * their value, pexar_scene_add_devctl_by_pvid the number of devices it added and
 * the execution-whitelist batches the service's own number, each as its comment
 * says. Where such a value can be 1, the comment says whether 1 can also be the
 * failure above.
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
 * and sent. -1 for a module type above 13 (whoever calls); 1 for a status above 3
 * (checked once the caller may change the scene, so a refused caller gets -4) or
 * a module the scene lacks; -100 for status 2 on a module other than exectl,
 * netctl and devctl. */
PEXAR_SCENE_API int pexar_scene_set_module_status(int module_type, int status) PEXAR_SCENE_NOEXCEPT;

/* The same, saving the scene and handing over the whole regenerated policy;
 * sync 1 asks the daemon to synchronise it. */
PEXAR_SCENE_API int pexar_scene_set_multi_module_status(int module_type, int status,
                                                        int sync) PEXAR_SCENE_NOEXCEPT;

/* 0, 1 or 2 (see above); 0 also while the framework is off or its status cannot
 * be read (the daemon cannot be reached, or the framework did not answer in
 * time), whatever the module type; -1 for an unknown module type or a scene that
 * cannot be read; the failure's code (-100, -4, ...) when the caller's scene file
 * cannot be chosen. */
PEXAR_SCENE_API int pexar_scene_get_module_status(int module_type) PEXAR_SCENE_NOEXCEPT;

/* As pexar_scene_get_module_status, from the scene file alone, without asking
 * the framework. Here 1 also means that the daemon cannot be reached (the
 * caller's scene file is chosen through it): 1 is "enabled" only when the daemon
 * answers. */
PEXAR_SCENE_API int pexar_scene_get_module_status_from_json(int module_type) PEXAR_SCENE_NOEXCEPT;

/* ---- Framework status, sm state and initial policy ---- */

/* 1 when the sm state is on, 0 when it is off or cannot be read. */
PEXAR_SCENE_API int pexar_scene_get_sm_status(void) PEXAR_SCENE_NOEXCEPT;

/* Sets the framework status (0, 2 or 4) permanently (1) or until restart (2).
 * The caller's authorisation is asked of the daemon first: -4 for a caller not
 * authorised, and also when the daemon cannot be reached, whatever the
 * arguments; then -1 for another status or effective time (a line on standard
 * error); -100 when the daemon answers the change as failed or refused; 1 when
 * the change itself fails on the bus (the daemon went away meanwhile). */
PEXAR_SCENE_API int pexar_scene_setstatus(int status, int effective_time) PEXAR_SCENE_NOEXCEPT;

/* The framework status: 2 or 4, and 0 for any other value or a failed query (the
 * daemon cannot be reached, or the framework did not answer in time). */
PEXAR_SCENE_API int pexar_scene_getstatus(void) PEXAR_SCENE_NOEXCEPT;

/* Has the framework compile its initial policy. */
PEXAR_SCENE_API int pexar_scene_compile_init_policy(void) PEXAR_SCENE_NOEXCEPT;

/* ---- sm callers (only the platform's sm authorisation tool may call these) ----
 *
 * -1 for a NULL path and 1 for one that is not UTF-8, whoever calls; then -4 for
 * the tool removing its own path and for any other program, root included; -100
 * for a caller policy that cannot be loaded (the daemon cannot be reached
 * included); 1 for a caller policy without the sm entry. Adding a listed path or
 * removing an unlisted one saves nothing and answers 0. */

PEXAR_SCENE_API int pexar_scene_sm_add_authorized_caller(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_sm_remove_authorized_caller(const char *path) PEXAR_SCENE_NOEXCEPT;

/* ---- Execution whitelist and trusted-program attributes ---- */

/* One whitelist item. The record array and both texts belong to the library:
 * hand them back with free_exectl_wlist_items (an array with the count the
 * loader wrote) or free_exectl_wlist_item (a single record), never with free(). */
typedef struct WlistItemRecord {
  char *fpath;          /* the whitelisted file's path */
  char *hash;           /* the hash recorded for its content */
  int32_t ftype;        /* file type */
  int32_t dtype;        /* digest type of the hash */
  int32_t status;       /* entry status */
  uint8_t reserved[4];
} WlistItemRecord;

/* Changes of one path or directory answer a return code: -100 when the daemon
 * refuses or fails the change, 1 when it cannot be reached. The trusted-program
 * attribute of a file: */
PEXAR_SCENE_API int pexar_scene_exectl_xattr_set(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_xattr_set_for_dir(const char *dir) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_xattr_clear(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_xattr_clear_for_dir(const char *dir) PEXAR_SCENE_NOEXCEPT;
/* The whitelist: */
PEXAR_SCENE_API int pexar_scene_exectl_wlist_add(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_update(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_delete(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_change_status(const char *path, int status) PEXAR_SCENE_NOEXCEPT;

/* Changes of several paths or of a directory answer the execution-control
 * service's own number unchanged (0: every file done; 3: the daemon refused the
 * caller; any other number is the service's, a 1 among them, which reads like
 * the failure code 1), or a return code when the request could not be made: -1 for a NULL
 * array, a negative count or a list left empty; 1 when the daemon cannot be
 * reached (the caller's right to change execution control is read through it
 * first). A request that fails on the bus after that gives 1, and -1 for the two
 * attribute batches. paths holds count pointers. The
 * attribute batches and pexar_scene_exectl_wlist_multi_add refuse a NULL entry
 * (-1) or one that is not UTF-8 (-100) and send an empty list for count 0; the
 * other batches skip NULL entries and need at least one path. */
PEXAR_SCENE_API int pexar_scene_exectl_xattr_multi_set(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_xattr_multi_clear(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_multi_add(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_add_by_dir(const char *dir) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_multi_update(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_update_by_dir(const char *dir) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_multi_delete(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_wlist_delete_by_dir(const char *dir) PEXAR_SCENE_NOEXCEPT;
/* Answers a return code like the changes of one path. */
PEXAR_SCENE_API int pexar_scene_exectl_wlist_multi_change_status(const char **paths, int count,
                                                                 int status) PEXAR_SCENE_NOEXCEPT;

/* The whole whitelist, or the items of a key, with their number in *count; NULL
 * (and *count untouched) when the whitelist is empty, nothing matches or the
 * daemon cannot answer. Items whose texts cannot be C strings are left out (all
 * of them: an array of no record, *count 0, to be freed as any other). */
PEXAR_SCENE_API WlistItemRecord *exectl_wlist_item_load_all(size_t *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API WlistItemRecord *exectl_wlist_item_load(const char *key, size_t *count) PEXAR_SCENE_NOEXCEPT;
/* The item of one path, or NULL. */
PEXAR_SCENE_API WlistItemRecord *exectl_wlist_load_item_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
/* The recorded hash / the attribute text of a file, malloc'ed (free it with
 * free), or NULL when there is none. */
PEXAR_SCENE_API char *pexar_scene_exectl_wlist_get_hash_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char *exectl_xattr_get_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
/* Release what the loaders handed out; NULL is ignored. */
PEXAR_SCENE_API void free_exectl_wlist_items(WlistItemRecord *items, size_t count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API void free_exectl_wlist_item(WlistItemRecord *item) PEXAR_SCENE_NOEXCEPT;

/* ---- Execution-control strategies ---- */

/* The verification strategy: 0 signatures, 1 measurement. Setting it also writes
 * the execution-control state file through the daemon. */
PEXAR_SCENE_API int pexar_scene_exectl_set_strategy(int strategy) PEXAR_SCENE_NOEXCEPT;
/* 0 or 1 as above, or a negative code, never 1 for a failure: -1 when the scene
 * cannot be read (the daemon fails to load it, its text is not a scene) or lacks
 * the sub-module read; when the caller's scene file cannot be chosen, that
 * failure's code, with the 1 of a failure from outside the library (the daemon
 * cannot be reached) read as -100. */
PEXAR_SCENE_API int pexar_scene_exectl_get_strategy(void) PEXAR_SCENE_NOEXCEPT;
/* The temporary-files strategy: 0 the temporary files of packages, 1 all; the
 * getter answers as pexar_scene_exectl_get_strategy does. */
PEXAR_SCENE_API int pexar_scene_exectl_set_temporaryctl_strategy(int strategy) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_get_temporaryctl_strategy(void) PEXAR_SCENE_NOEXCEPT;

/* ---- Kernel modules by module file ---- */

/* Adds the name that a kernel module file (path ending in ".ko" or ".ko.xz")
 * declares in its .modinfo section to the caller's kernel-module protection list,
 * or removes it; -1 for another extension, -100 when the file cannot be read as a
 * module, -2 / -3 when the name is already / not listed. Only a regular file (or a
 * symbolic link to one) of at most 256 MiB is read; a ".ko.xz" file is
 * decompressed in memory. */
PEXAR_SCENE_API int pexar_scene_kmodctl_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_kmodctl_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;

/* The module name a module file declares, malloc'ed (free it with free), or NULL:
 * also for another extension, and when the caller may not change the kernel-module
 * list (asked before the file is read; the daemon cannot be reached included). */
PEXAR_SCENE_API char *pexar_scene_get_module_name_from_ko_path(const char *path) PEXAR_SCENE_NOEXCEPT;

/* ---- Static-measurement check points ---- */

/* Check points: 1 read, 2 write, 3 exec; any other number gives -1 with a failure
 * audit record, once the caller's right to change the scene is confirmed (so -4
 * for a refused caller and 1 when the daemon cannot be reached come first). */
enum pexar_scene_measure_checkpoint {
  PEXAR_SCENE_CHECKPOINT_READ = 1,
  PEXAR_SCENE_CHECKPOINT_WRITE = 2,
  PEXAR_SCENE_CHECKPOINT_EXEC = 3
};

/* Enables a check point in the caller's scene (-2 when already enabled), or
 * disables it (-3 when not enabled); -3 also when the scene has no check-point
 * rule. */
PEXAR_SCENE_API int pexar_scene_static_measure_add_by_checkpoint(int checkpoint) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_static_measure_remove_by_checkpoint(int checkpoint) PEXAR_SCENE_NOEXCEPT;

/* The words of the enabled check points ("read", "write", "exec"), in the scene's
 * order, with their number in *count; free each string, then the array, with
 * free. NULL when none is enabled or on failure (*count is then left as it was,
 * or receives the return code when the caller's scene cannot be chosen, 1 when
 * the daemon cannot be reached: test the result for NULL before *count). */
PEXAR_SCENE_API char **pexar_scene_static_measure_get_policy_for_checkpoint(int *count) PEXAR_SCENE_NOEXCEPT;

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
 * Adding refuses with -1, before the scene is read and without an audit record,
 * a resource (as stored, after the steps above) that the policy text cannot hold:
 * one holding a blank, a tab, '"', '#', '$', a backslash, '{', '}', another
 * control character or "..". A value (as stored) holding a line feed or a
 * carriage return, which the policy would show as blanks, is refused with -1
 * too, without an audit record and with nothing saved, once the scene is read
 * and the value is found not to be there yet; one such new value refuses a
 * multi add whole.
 *
 * Adding a value that is already there gives -2 (several values: when none is
 * new), whatever it holds; values already there are passed over before any
 * refusal. Removing values that are not there changes nothing; removing the
 * last value, or clearing the resource, deletes its exception. */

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
 * system itself, kept in the fixed self-protection scene whichever program calls.
 * Changing them needs the right to change the module. A type of 5 or more gives
 * -1 at once, before the daemon is asked, and so does a negative type of the
 * kmodctl and taskctl functions, whose type is an int (a negative number passed
 * to the unsigned type of the filectl ones arrives as a type above 4); the types
 * 0, 2 and 4 give -1 once that right is confirmed (so -4 for a refused caller, 1
 * when the daemon cannot be reached). */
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
 * the multi forms: any one of them). The caller's right to change task control
 * is asked first, so -4 and 1 (the daemon cannot be reached) come before it. */
PEXAR_SCENE_API int pexar_scene_taskctl_add_by_pid(int pid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_remove_by_pid(int pid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_add_by_pid(const int *pids, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_remove_by_pid(const int *pids, int count) PEXAR_SCENE_NOEXCEPT;

/* ---- Protection lists ----
 *
 * Each list lives in a variable of one module of the caller's scene file (the
 * scene file of the caller's entry in the caller policy, else the default scene;
 * pblkctl: the caller's zive scene). A change loads the scene, edits the list,
 * saves it and has the policy regenerated, compiled and sent.
 *
 * Single changes (one value): 0; -1 NULL or a path that cannot be normalised;
 * -2 already listed (add); -3 not listed (remove) or the list variable is missing
 * or of another kind; -4 refused; 1 invalid UTF-8 in the value; other codes as
 * above. Values are compared as exact bytes.
 *
 * Batch changes (an array and a count): NULL entries are skipped and invalid UTF-8
 * becomes U+FFFD; values already listed (add) or not listed (remove) are passed
 * over; -1 for a NULL array or a count of 0 or less (int counts). A batch whose
 * entries are all NULL gives -1 or saves the unchanged list, as told per family.
 *
 * Normalised lists (the exectl file lists, the filectl path list) store a path as
 * its canonical absolute form, a directory as its path followed by "/" and "*";
 * adding a path that does not exist gives -1. Removing normalises a path that
 * exists and takes one that no longer exists as given, so the entry of a deleted
 * file can be removed. The other lists store their values as given.
 *
 * Adding a value that the generated policy cannot hold as it is gives -1 with
 * nothing saved and no audit record: a value (as stored, after the steps above)
 * holding a line feed or a carriage return, which the policy would show as a
 * blank, and in the func list of files excluded from the permissive list also a
 * ',', which separates its values there. The test for a listed value comes
 * first: adding such a value that the list holds already (put there by hand)
 * gives -2 like any listed value, and a batch passes it over and stores the
 * rest; a batch holding one such value not listed yet is refused whole. The
 * admin command lists, the self-protection lists, the programs added by process
 * id and the kernel-module names read from module files follow the same rule.
 * Removing such a value is not refused.
 *
 * Getters: every getter of this header that returns char ** hands out an array of
 * *count strings; the array and each string are allocated with malloc, and the
 * caller frees each string and then the array with free. A getter never writes
 * through a NULL count (it returns NULL). It writes *count only as its comment
 * says; on every other NULL result *count keeps the value the caller set, so set
 * it (e.g. to 0) before the call. Plain getters: the array and its length; NULL
 * for an empty list or a list that cannot be read; NULL with the failure's code
 * in *count when the caller's scene file cannot be chosen: -4 refused, -100 a
 * caller policy the daemon cannot load, and 1 for a failure from outside the
 * library (the daemon cannot be reached, a caller policy that is not JSON). So a
 * NULL result may come with a positive *count: a caller that loops over
 * *count without testing the result for NULL reads through NULL. */

/* exectl: permissive files (normalised), permissive packages, and files excluded
 * from the permissive list (normalised). The batch forms take a size_t count; an
 * all-NULL file batch gives -1; a package batch with count 0 or all NULL gives -1. */
PEXAR_SCENE_API int pexar_scene_exectl_add_file_in_permissive(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_remove_file_from_permissive(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_multi_add_file_in_permissive(const char **paths,
                                                                    size_t count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_multi_remove_file_from_permissive(const char **paths,
                                                                         size_t count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_exectl_get_policy_for_file_permissive(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_add_package_in_permissive(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_remove_package_from_permissive(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_multi_add_package_in_permissive(const char **packages,
                                                                       size_t count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_multi_remove_package_from_permissive(const char **packages,
                                                                            size_t count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_exectl_get_policy_for_package_permissive(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_add_exclude_file_for_permissive(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_exectl_remove_exclude_file_from_permissive(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_exectl_get_exclude_file_policy_from_permissive(int *count) PEXAR_SCENE_NOEXCEPT;

/* filectl: protected paths (normalised) and packages. The single package changes
 * send no audit record. An all-NULL path batch gives -1; an all-NULL package batch
 * saves the unchanged list. */
PEXAR_SCENE_API int pexar_scene_filectl_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_multi_add_by_path(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_multi_remove_by_path(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_filectl_get_policy(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_add_by_pkg(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_remove_by_pkg(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_multi_add_by_pkg(const char **packages, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_filectl_multi_remove_by_pkg(const char **packages, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_filectl_get_pkg_policy(int *count) PEXAR_SCENE_NOEXCEPT;

/* kmodctl: protected kernel modules by name. */
PEXAR_SCENE_API int pexar_scene_kmodctl_add_by_name(const char *name) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_kmodctl_remove_by_name(const char *name) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_kmodctl_get_policy(int *count) PEXAR_SCENE_NOEXCEPT;

/* netctl: program paths and packages of network control. */
PEXAR_SCENE_API int pexar_scene_netctl_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_netctl_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_netctl_get_path_policy(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_netctl_add_by_package(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_netctl_remove_by_package(const char *package) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_netctl_get_package_policy(int *count) PEXAR_SCENE_NOEXCEPT;

/* netctl no-alarm lists: a value whose first byte is '/' is a program path, any
 * other value (the empty text included) a package name; the three functions
 * choose the list by that one rule. */
PEXAR_SCENE_API int pexar_scene_netctl_add_path_or_pkg_to_no_alarm(const char *value) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_netctl_remove_path_or_pkg_from_no_alarm(const char *value) PEXAR_SCENE_NOEXCEPT;
/* Predicate: 1 listed, 0 not listed. It never answers 1 for a failure: -4 refused
 * host program, -1 NULL, -100 invalid UTF-8 in the value; any failure after that
 * (scene file not chosen, scene not readable, list missing) answers 0. */
PEXAR_SCENE_API int pexar_scene_netctl_path_or_pkg_exists_in_no_alarm(const char *value) PEXAR_SCENE_NOEXCEPT;

/* pblkctl: the zive list of the caller's zive scene file. */
PEXAR_SCENE_API int pexar_scene_pblkctl_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_pblkctl_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_pblkctl_get_policy(int *count) PEXAR_SCENE_NOEXCEPT;

/* static measurement: measured files and kernel-module files. */
PEXAR_SCENE_API int pexar_scene_static_measure_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_static_measure_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_static_measure_get_policy_for_path(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_static_measure_add_by_kmod_file(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_static_measure_remove_by_kmod_file(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_static_measure_get_policy_for_kmod_file(int *count) PEXAR_SCENE_NOEXCEPT;

/* taskctl: programs whose processes are protected. An all-NULL batch saves the
 * unchanged list. */
PEXAR_SCENE_API int pexar_scene_taskctl_add_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_remove_by_path(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_add_by_path(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_taskctl_multi_remove_by_path(const char **paths, int count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_taskctl_get_policy(int *count) PEXAR_SCENE_NOEXCEPT;

/* accessctl: callers (app_list) and callees (file_list). The two readers hand out
 * the text values of the first variable of that name, whatever its tag: the array
 * and its length; NULL with 0 in *count for an empty list; NULL with -100 in
 * *count when the list cannot be read; NULL with the failure's code in *count
 * when the caller's scene file cannot be chosen, as for the plain getters (1 when
 * the daemon cannot be reached); NULL with *count untouched for a value holding a
 * NUL byte. */
PEXAR_SCENE_API int pexar_scene_accessctl_add_caller(const char *name) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_accessctl_remove_caller(const char *name) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_accessctl_add_callee(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_accessctl_remove_callee(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_accessctl_get_all_caller(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_accessctl_get_all_callee(int *count) PEXAR_SCENE_NOEXCEPT;

/* admctl: the command lists of the global scene, shared by every caller, by
 * index: 0 root only, 1 security administrator only, 2 audit administrator only,
 * 3 denied to all users. Any other index (a negative one included) gives -1, or
 * NULL from the getters, once the caller's right to change (read: to read) the
 * module is confirmed: a refused caller gets -4 and, when the daemon cannot be
 * reached, 1 (the getters NULL with that code in *count) whatever the index. The
 * removals send no audit record. */
#define PEXAR_SCENE_ADMCTL_ONLY_ROOT 0
#define PEXAR_SCENE_ADMCTL_ONLY_SECADM 1
#define PEXAR_SCENE_ADMCTL_ONLY_AUDITADM 2
#define PEXAR_SCENE_ADMCTL_DENY_ALL_USER 3
PEXAR_SCENE_API int pexar_scene_admctl_add_path_for_deny_all_user(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_admctl_remove_path_from_deny_all_user(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_admctl_get_deny_all_policy(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_admctl_add_path_for_user(int index, const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_admctl_remove_path_from_user(int index, const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_admctl_get_user_policy(int index, int *count) PEXAR_SCENE_NOEXCEPT;

/* ---- Kid mode ----
 *
 * Kid mode restricts a child's account: which applications (subjects) may do what
 * in which folders (resources), and which subjects may not use the camera or the
 * microphone. Text fields of the records are NUL-terminated within their arrays;
 * records handed out are zero-filled and keep at most the array size minus one
 * bytes of a text. A record passed in whose text field holds no NUL within its
 * array is refused with -1. Arrays handed out are one malloc'ed block of *count
 * records (NULL with *count 0 for an empty list); free them with free().
 *
 * A change on a scene without the kidctl module answers 1, not the -100 of a
 * missing module elsewhere; one whose kidctl module's first variable holds no
 * kid value answers -100.
 *
 * The getters also answer NULL on failure, most of them with a nonzero *count:
 * the failure's code when the caller's scene file cannot be chosen (-4 refused,
 * -100, or 1 when the daemon cannot be reached), -100 when the kid value cannot
 * be read (the kidctl module missing included);
 * pexar_scene_get_kid_policy_by_subject writes -1 for a NULL subject and -100
 * for a subject record that names no subject. The two policy getters leave
 * *count as it was when the calling user has no name in the user database. A
 * caller that loops over *count after a NULL result reads through NULL: test the
 * result for NULL first.
 *
 * The name of a subject record passed in must be a program path (subject_type 1)
 * holding no blank, tab, '"', '#', '$', backslash, '{', '}', other control
 * character or "..", or a package name (subject_type 2) made of letters, digits,
 * '_' and '-' only; any other name is refused with -1. Folder paths of policies
 * pass the same path check (-1). */

/* subject_type of the records. */
#define PEXAR_SCENE_KID_SUBJECT_PATH 1    /* a program path */
#define PEXAR_SCENE_KID_SUBJECT_PACKAGE 2 /* a package */
/* package_type of a package subject. */
#define PEXAR_SCENE_KID_PACKAGE_SYSTEM 2
#define PEXAR_SCENE_KID_PACKAGE_APP 3
/* Permission mask bits of a kid policy. */
#define PEXAR_SCENE_KID_READ 0x1u
#define PEXAR_SCENE_KID_WRITE 0x10u
#define PEXAR_SCENE_KID_DELETE 0x100u
#define PEXAR_SCENE_KID_RENAME 0x1000u
#define PEXAR_SCENE_KID_EXECUTE 0x10000u
#define PEXAR_SCENE_KID_ALL 0x11111u
/* Devices of the device blacklist. */
#define PEXAR_SCENE_KID_CAMERA 1
#define PEXAR_SCENE_KID_MICROPHONE 2

/* A kid subject (4232 bytes). */
typedef struct KidSubjectRecord {
  int subject_type;         /* PEXAR_SCENE_KID_SUBJECT_* */
  char name[4096];          /* program path or package name */
  char readable_name[128];  /* a package's readable name; all zero for a path */
  int package_type;         /* a package: 3 app, any other value system; 0 for a path */
} KidSubjectRecord;

/* A kid policy: what a subject may do in one folder (8200 bytes). */
typedef struct KidPolicyRecord {
  int subject_type;          /* 1 when subject begins with '/', else 2 */
  char subject[4096];
  char object[4096];         /* the folder */
  unsigned int permission;   /* PEXAR_SCENE_KID_* mask bits */
} KidPolicyRecord;

/* A device a subject may not use under a user id (4236 bytes). */
typedef struct KidDeviceBlacklistRecord {
  int subject_type;         /* 1 when subject begins with '/', else 2 */
  char subject[4096];
  char readable_name[128];  /* always zero */
  int object;               /* PEXAR_SCENE_KID_CAMERA or PEXAR_SCENE_KID_MICROPHONE */
  unsigned int uid;
} KidDeviceBlacklistRecord;

/* Subjects. Removal by name: subject_type 1 removes a path subject, 2 the package
 * of that name; policies and device entries naming the subject stay. */
PEXAR_SCENE_API int pexar_scene_add_kid_subject(const KidSubjectRecord *subject) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_kid_subject(const char *name, int subject_type) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API KidSubjectRecord *pexar_scene_get_kid_subject(int *count) PEXAR_SCENE_NOEXCEPT;

/* Resources: folders below /root/ or /home/<user>/. Removing one also removes the
 * policies on it; removing an unlisted standard folder of its owner succeeds.
 * The getter hands out malloc'ed strings in a malloc'ed array. */
PEXAR_SCENE_API int pexar_scene_add_kid_resource(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_kid_resource(const char *path) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API char **pexar_scene_get_kid_resource(int *count) PEXAR_SCENE_NOEXCEPT;

/* Policies. Adding one again replaces its permissions; the subject and the
 * resource are listed when they were not. The getters list, for the calling
 * user, every resource and the user's standard folders per subject. */
PEXAR_SCENE_API int pexar_scene_add_kid_policy(const KidSubjectRecord *subject, const char *resource,
                                               int permission) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_remove_kid_policy(const KidSubjectRecord *subject,
                                                  const char *resource) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API KidPolicyRecord *pexar_scene_get_kid_policy(int *count) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API KidPolicyRecord *pexar_scene_get_kid_policy_by_subject(const KidSubjectRecord *subject,
                                                                       int *count) PEXAR_SCENE_NOEXCEPT;

/* Device blacklist (object PEXAR_SCENE_KID_CAMERA or PEXAR_SCENE_KID_MICROPHONE). */
PEXAR_SCENE_API int pexar_scene_kid_add_device_blacklist(const KidSubjectRecord *subject, int object,
                                                         unsigned int uid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_kid_remove_device_blacklist(const KidSubjectRecord *subject, int object,
                                                            unsigned int uid) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API KidDeviceBlacklistRecord *pexar_scene_kid_get_device_blacklist(int *count) PEXAR_SCENE_NOEXCEPT;

/* ---- User boxes and user protection (the security-centre scene) ---- */

/* Sets the hide attribute (1 or 0) of a user's box, adding the box when missing;
 * -2 when it already has that value. */
PEXAR_SCENE_API int pexar_scene_box_set_attr(const char *username, const char *box, int attr) PEXAR_SCENE_NOEXCEPT;
/* 1 or 0: the box's hide attribute; -4 when the box is not listed, -3 when the box
 * list cannot be read (the daemon cannot be reached included), -1 for a NULL
 * argument, another negative code for other failures. */
PEXAR_SCENE_API int pexar_scene_box_get_attr(const char *username, const char *box) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_box_remove_box(const char *username, const char *box) PEXAR_SCENE_NOEXCEPT;

/* Protected users: adding a listed user or removing an unlisted one succeeds.
 * -1 for a NULL name. The scene is read before the name is looked at: a scene
 * that cannot be read (the daemon cannot be reached included) gives -100 from all
 * three, whatever the name; then a name that is not a valid user name gives -1
 * from the changes. */
PEXAR_SCENE_API int pexar_scene_box_add_user_protect(const char *username) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_box_remove_user_protect(const char *username) PEXAR_SCENE_NOEXCEPT;
/* 1 protected, 0 not, or a negative code (never 1 for a failure). */
PEXAR_SCENE_API int pexar_scene_box_is_user_protected(const char *username) PEXAR_SCENE_NOEXCEPT;

/* ---- Device control ----
 *
 * Device classes (dev_type): 1 interface, 2 device, 3 usb. Sub types: interface
 * 1-11, device 1-18, usb 0-20. Permissions (perm): 1 enable, 2 disable,
 * 5 readonly, 6 read_write, 7 read_exec, 8 read_write_exec. Network card types:
 * 1 wireless card, 2 netcard. USB group permission: 0 default, 1 enable,
 * 2 disable. Alarm status: 0 disabled, 1 authorize, 2 notice.
 *
 * Text fields going in end at their first NUL, which must lie inside the field,
 * and must be valid UTF-8 (else a device by id fails the call with 1, a network
 * card with -1); a serial or name whose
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
 * permission to the framework. Adding does not answer 0 on success: it answers
 * how many devices were not yet in the list of their permission (1 for one new
 * device, 0 when all were listed); removing answers 0. With more than one item, a
 * device already listed (add) or not listed (remove) is passed over; a single one
 * gives -2 / -3. Adding answers failures with the codes above, so 1 also means a
 * failure from outside the library: a serial or name that is not UTF-8 or holds
 * no NUL within its field, or a daemon that cannot be reached. */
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
 * cannot be chosen (1 when the daemon cannot be reached: test the result for NULL
 * before *count). */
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
 * the getters answer 0, 1 or 2, or a failure's code. That code is 1 for a failure
 * from outside the library (the daemon cannot be reached, a scene that is not
 * JSON), so 1 also means such a failure; else it is negative. */
PEXAR_SCENE_API int pexar_scene_devctl_set_usb_group_perm(int perm) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_get_usb_group_perm(void) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_set_alarm_status(int status) PEXAR_SCENE_NOEXCEPT;
PEXAR_SCENE_API int pexar_scene_devctl_get_alarm_status(void) PEXAR_SCENE_NOEXCEPT;

/* The USB devices the framework has seen (/sys/kernel/security/zorv/devctl/device_info,
 * read directly: the daemon is not asked), one record per device in the order the
 * file first names them. The file is read up to 1 MiB (1048576 bytes): a longer
 * one is refused whole (the system log says "the file holds more than 1048576
 * bytes"), as is one that is not UTF-8. Every line feed of the file ends a line,
 * also one inside a device's text (the framework writes texts unescaped): such a
 * device's line is cut there and is usually dropped. The framework's own fields
 * are read from the end of the line, so a '#' in a text never moves them; but the
 * three texts are split at the first two '#': a '#' in text1 ends text1 there and
 * moves text2, text3 and the display name (text2 "_" text1) with it, a '#' in
 * text2 moves the rest of text2 into text3; a '#' in text3 stays in text3. NULL
 * with *count 0 when there are none; NULL with *count untouched on failure. */
PEXAR_SCENE_API DeviceInfoRecord *pexar_scene_read_sys_device_info(int *count) PEXAR_SCENE_NOEXCEPT;

/* ---- Migration ----
 *
 * A whole scene file as a tree of records, one record per protection module, for
 * upgrade tools. Module status: 0 disabled, 1 enabled (interactive disabled),
 * 2 enabled (authorize), 3 enabled (notice). A string list is a char ** with its
 * count, an element array a pointer to count records; an empty one is NULL with
 * count 0. A module pointer is NULL when the scene has no such module. */

typedef struct AdmctlMigrationRecord {
  int status;
  char **only_root_cmd_list;
  int only_root_cmd_list_count;
  char **only_secadm_cmd_list;
  int only_secadm_cmd_list_count;
  char **only_auditadm_cmd_list;
  int only_auditadm_cmd_list_count;
  char **deny_all_user_cmd_list;
  int deny_all_user_cmd_list_count;
  char **permissive_3adm_soft_list;
  int permissive_3adm_soft_list_count;
} AdmctlMigrationRecord;

typedef struct DevctlMigrationRecord {
  int status;
  int usb_group_perm; /* 0 default, 1 enable, 2 disable; -1 when not set (never read back) */
  DevctlTypeItem *type_items;
  int type_item_count;
  DevctlPvidItem *pvid_items; /* name is not carried */
  int pvid_item_count;
  DevctlNetcardItem *netcard_items;
  int netcard_item_count;
} DevctlMigrationRecord;

typedef struct ExectlMigrationRecord {
  int status;
  int strategy;                 /* 0 signature, 1 measurement */
  int temporary_files_strategy; /* 0 package_temporary_files, 1 all_temporary_files */
} ExectlMigrationRecord;

typedef struct FilectlMigrationRecord {
  int status;
  char **file_protect_list;
  int file_protect_list_count;
  char **filectl_no_any_perms_list;
  int filectl_no_any_perms_list_count;
  char **allow_trust_process_filectl;
  int allow_trust_process_filectl_count;
  char **allow_trust_app_filectl;
  int allow_trust_app_filectl_count;
} FilectlMigrationRecord;

typedef struct KidctlMigrationRecord {
  int status;
  KidPolicyRecord *policies;
  int policy_count;
  KidSubjectRecord *subjects;
  int subject_count;
  char **resources;
  int resource_count;
  KidDeviceBlacklistRecord *device_blacklist;
  int device_blacklist_count;
} KidctlMigrationRecord;

typedef struct KmodctlMigrationRecord {
  int status;
  char **kmod_protect_list;
  int kmod_protect_list_count;
} KmodctlMigrationRecord;

typedef struct NetctlMigrationRecord {
  int status;
  char **netctl_path_list;
  int netctl_path_list_count;
  char **netctl_package_list;
  int netctl_package_list_count;
  char **netctl_not_alarm_list;
  int netctl_not_alarm_list_count;
  char **netctl_not_alarm_package_list;
  int netctl_not_alarm_package_list_count;
} NetctlMigrationRecord;

typedef struct PblkctlMigrationRecord {
  int status;
  char **zive_list;
  int zive_list_count;
} PblkctlMigrationRecord;

typedef struct StaticMeasurementMigrationRecord {
  int status;
  char **check_points; /* the permissions of the rule "measure_checkpoint" */
  int check_point_count;
  char **static_measure_files;
  int static_measure_files_count;
  char **static_measure_kmod_files;
  int static_measure_kmod_files_count;
  char **no_measure_filesystem;
  int no_measure_filesystem_count;
} StaticMeasurementMigrationRecord;

typedef struct TaskctlMigrationRecord {
  int status;
  char **task_protect_list;
  int task_protect_list_count;
  char **allow_trust_process_taskctl;
  int allow_trust_process_taskctl_count;
  char **allow_trust_app_taskctl;
  int allow_trust_app_taskctl_count;
} TaskctlMigrationRecord;

/* The root: the scene file's path and its modules. */
typedef struct MigrationPolicyRecord {
  char *path;
  AdmctlMigrationRecord *admctl;
  DevctlMigrationRecord *devctl;
  ExectlMigrationRecord *exectl;
  FilectlMigrationRecord *filectl;
  KidctlMigrationRecord *kidctl;
  KmodctlMigrationRecord *kmodctl;
  NetctlMigrationRecord *netctl;
  PblkctlMigrationRecord *pblkctl;
  StaticMeasurementMigrationRecord *static_measurement;
  TaskctlMigrationRecord *taskctl;
} MigrationPolicyRecord;

/* Reads a scene file of version 0 to 3 as a tree. The library reads the file
 * itself (a regular file of at most 32 MiB), but it asks the daemon first whether
 * the caller is authorised: NULL for a refused host program, for a caller not
 * authorised and when the daemon cannot be reached, as for a NULL path, a file
 * that cannot be read or is no scene, or a version above 3 (the reason goes to
 * the system log; there is no code). Free the tree with migration_free_policy
 * only.
 *
 * Left out of the tree, with no sign in it and no code: the tree is handed out
 * all the same, and the system log is the only trace, one level-4 line per entry
 * ("kid policy N left out of the migration tree: a text longer than 4095 bytes",
 * likewise "kid subject N" and "kid device entry N", N its place in the scene):
 *   - kid policies, subjects and device entries holding a text longer than the
 *     4095 bytes its record field carries (a resource is carried whole).
 * Left out without any log line (each can be told from the scene file itself):
 *   - the NUL bytes inside a list text (a C string ends at its first NUL);
 *   - a list whose variable is missing or holds another kind of value, func
 *     lists among them (count 0);
 *   - the display names of devices by id, and a USB group permission that is not
 *     set (usb_group_perm -1);
 *   - the whole kid record (kidctl NULL) when the kidctl module's first variable
 *     holds no kid value. */
PEXAR_SCENE_API MigrationPolicyRecord *migration_load_policy(const char *path) PEXAR_SCENE_NOEXCEPT;

/* Merges a tree into the existing scene file record->path, which must be a regular
 * file below /etc/pexar-scene/scene (no symbolic link as the file, no directory
 * leading outside). Status and string lists are merged per module (lists become the
 * sorted union), check points replaced, device items and kid entries added (one
 * equal to a listed entry stays where it is). The library reads and writes the
 * file itself, but asks the daemon first whether the caller is authorised. The
 * file is replaced whole and atomically. 0 written; -4 for a refused host program,
 * a caller not authorised and when the daemon cannot be reached; -1 NULL record;
 * 1 any other failure (a NULL pointer with a count above 0 included). The tree
 * stays the caller's.
 *
 * Nothing the generated policy cannot hold, nor anything the kid or device
 * functions would refuse, is merged; such an item is left out and the merge goes
 * on. The result stays 0: no code tells a partial merge from a whole one. The
 * system log is the only trace, one level-4 line per item:
 *   - a list text holding a line feed or a carriage return that the target's
 *     list does not hold yet (one it holds stays, without a line): "value
 *     refused, the policy cannot hold it: " and the text;
 *   - a device type or device id already in the list of its permission: "failed
 *     to save devctl type policy item: " / "failed to save devctl pvid policy
 *     item: " and why;
 *   - a kid policy whose folder fails the path check, or whose subject is not a
 *     valid subject; a kid device entry whose subject is not; a kid resource
 *     longer than 4095 bytes: "skip migrated kid policy '...': ", "skip migrated
 *     kid device entry '...': ", "skip migrated kid resource '...': " and why;
 *   - a kid subject record whose name is not a valid subject, or whose name or
 *     readable_name has no NUL within its field: "invalid subject name with
 *     dangerous characters: '...'" / "invalid subject record: ... holds no NUL".
 * Left out without any log line (each can be told from the tree before the call,
 * or by loading the target after it):
 *   - an item with a number out of its range: a device type item of an unknown
 *     class, sub type or permission, a device id or network card of an unknown
 *     permission or type, a kid device entry whose object is neither camera nor
 *     microphone, a kid subject record whose subject_type is neither 1 nor 2 (a
 *     status out of 0 to 3 changes nothing);
 *   - a network card whose name, or a kid policy or device entry whose subject or
 *     folder, has no NUL within its field or is not UTF-8 (a device id's serial
 *     that does not read is merged as no serial);
 *   - a kid policy whose folder has no owner: one not below /root/ or
 *     /home/<user>/;
 *   - the record of a module the scene lacks, a list whose variable the scene
 *     lacks or that holds another kind of value, the kid entries when the kidctl
 *     module has no variable "policy" holding a kid value, and the record's
 *     usb_group_perm, which is never read. */
PEXAR_SCENE_API int migration_save_policy(const MigrationPolicyRecord *record) PEXAR_SCENE_NOEXCEPT;

/* Frees a tree returned by migration_load_policy; NULL does nothing. */
PEXAR_SCENE_API void migration_free_policy(MigrationPolicyRecord *record) PEXAR_SCENE_NOEXCEPT;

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

PEXAR_SCENE_CHECK_LAYOUT(WlistItemRecord, 32);
PEXAR_SCENE_CHECK_OFFSET(WlistItemRecord, fpath, 0);
PEXAR_SCENE_CHECK_OFFSET(WlistItemRecord, hash, 8);
PEXAR_SCENE_CHECK_OFFSET(WlistItemRecord, ftype, 16);
PEXAR_SCENE_CHECK_OFFSET(WlistItemRecord, dtype, 20);
PEXAR_SCENE_CHECK_OFFSET(WlistItemRecord, status, 24);

PEXAR_SCENE_CHECK_LAYOUT(ExceptionPolicyRecord, 24);
static_assert(alignof(ExceptionPolicyRecord) == 8, "ExceptionPolicyRecord must keep its C alignment");
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, name, 0);
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, values, 8);
PEXAR_SCENE_CHECK_OFFSET(ExceptionPolicyRecord, value_count, 16);

PEXAR_SCENE_CHECK_LAYOUT(KidSubjectRecord, 4232);
PEXAR_SCENE_CHECK_OFFSET(KidSubjectRecord, subject_type, 0);
PEXAR_SCENE_CHECK_OFFSET(KidSubjectRecord, name, 4);
PEXAR_SCENE_CHECK_OFFSET(KidSubjectRecord, readable_name, 4100);
PEXAR_SCENE_CHECK_OFFSET(KidSubjectRecord, package_type, 4228);
PEXAR_SCENE_CHECK_LAYOUT(KidPolicyRecord, 8200);
PEXAR_SCENE_CHECK_OFFSET(KidPolicyRecord, subject_type, 0);
PEXAR_SCENE_CHECK_OFFSET(KidPolicyRecord, subject, 4);
PEXAR_SCENE_CHECK_OFFSET(KidPolicyRecord, object, 4100);
PEXAR_SCENE_CHECK_OFFSET(KidPolicyRecord, permission, 8196);
PEXAR_SCENE_CHECK_LAYOUT(KidDeviceBlacklistRecord, 4236);
PEXAR_SCENE_CHECK_OFFSET(KidDeviceBlacklistRecord, subject_type, 0);
PEXAR_SCENE_CHECK_OFFSET(KidDeviceBlacklistRecord, subject, 4);
PEXAR_SCENE_CHECK_OFFSET(KidDeviceBlacklistRecord, readable_name, 4100);
PEXAR_SCENE_CHECK_OFFSET(KidDeviceBlacklistRecord, object, 4228);
PEXAR_SCENE_CHECK_OFFSET(KidDeviceBlacklistRecord, uid, 4232);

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

PEXAR_SCENE_CHECK_LAYOUT(MigrationPolicyRecord, 88);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, path, 0);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, admctl, 8);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, devctl, 16);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, exectl, 24);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, filectl, 32);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, kidctl, 40);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, kmodctl, 48);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, netctl, 56);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, pblkctl, 64);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, static_measurement, 72);
PEXAR_SCENE_CHECK_OFFSET(MigrationPolicyRecord, taskctl, 80);
PEXAR_SCENE_CHECK_LAYOUT(AdmctlMigrationRecord, 88);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_root_cmd_list, 8);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_root_cmd_list_count, 16);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_secadm_cmd_list, 24);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_secadm_cmd_list_count, 32);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_auditadm_cmd_list, 40);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, only_auditadm_cmd_list_count, 48);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, deny_all_user_cmd_list, 56);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, deny_all_user_cmd_list_count, 64);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, permissive_3adm_soft_list, 72);
PEXAR_SCENE_CHECK_OFFSET(AdmctlMigrationRecord, permissive_3adm_soft_list_count, 80);
PEXAR_SCENE_CHECK_LAYOUT(DevctlMigrationRecord, 56);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, usb_group_perm, 4);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, type_items, 8);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, type_item_count, 16);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, pvid_items, 24);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, pvid_item_count, 32);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, netcard_items, 40);
PEXAR_SCENE_CHECK_OFFSET(DevctlMigrationRecord, netcard_item_count, 48);
PEXAR_SCENE_CHECK_LAYOUT(ExectlMigrationRecord, 12);
PEXAR_SCENE_CHECK_OFFSET(ExectlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(ExectlMigrationRecord, strategy, 4);
PEXAR_SCENE_CHECK_OFFSET(ExectlMigrationRecord, temporary_files_strategy, 8);
PEXAR_SCENE_CHECK_LAYOUT(FilectlMigrationRecord, 72);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, file_protect_list, 8);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, file_protect_list_count, 16);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, filectl_no_any_perms_list, 24);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, filectl_no_any_perms_list_count, 32);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, allow_trust_process_filectl, 40);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, allow_trust_process_filectl_count, 48);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, allow_trust_app_filectl, 56);
PEXAR_SCENE_CHECK_OFFSET(FilectlMigrationRecord, allow_trust_app_filectl_count, 64);
PEXAR_SCENE_CHECK_LAYOUT(KidctlMigrationRecord, 72);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, policies, 8);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, policy_count, 16);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, subjects, 24);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, subject_count, 32);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, resources, 40);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, resource_count, 48);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, device_blacklist, 56);
PEXAR_SCENE_CHECK_OFFSET(KidctlMigrationRecord, device_blacklist_count, 64);
PEXAR_SCENE_CHECK_LAYOUT(KmodctlMigrationRecord, 24);
PEXAR_SCENE_CHECK_OFFSET(KmodctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(KmodctlMigrationRecord, kmod_protect_list, 8);
PEXAR_SCENE_CHECK_OFFSET(KmodctlMigrationRecord, kmod_protect_list_count, 16);
PEXAR_SCENE_CHECK_LAYOUT(NetctlMigrationRecord, 72);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_path_list, 8);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_path_list_count, 16);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_package_list, 24);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_package_list_count, 32);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_not_alarm_list, 40);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_not_alarm_list_count, 48);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_not_alarm_package_list, 56);
PEXAR_SCENE_CHECK_OFFSET(NetctlMigrationRecord, netctl_not_alarm_package_list_count, 64);
PEXAR_SCENE_CHECK_LAYOUT(PblkctlMigrationRecord, 24);
PEXAR_SCENE_CHECK_OFFSET(PblkctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(PblkctlMigrationRecord, zive_list, 8);
PEXAR_SCENE_CHECK_OFFSET(PblkctlMigrationRecord, zive_list_count, 16);
PEXAR_SCENE_CHECK_LAYOUT(StaticMeasurementMigrationRecord, 72);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, check_points, 8);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, check_point_count, 16);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, static_measure_files, 24);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, static_measure_files_count, 32);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, static_measure_kmod_files, 40);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, static_measure_kmod_files_count, 48);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, no_measure_filesystem, 56);
PEXAR_SCENE_CHECK_OFFSET(StaticMeasurementMigrationRecord, no_measure_filesystem_count, 64);
PEXAR_SCENE_CHECK_LAYOUT(TaskctlMigrationRecord, 56);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, status, 0);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, task_protect_list, 8);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, task_protect_list_count, 16);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, allow_trust_process_taskctl, 24);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, allow_trust_process_taskctl_count, 32);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, allow_trust_app_taskctl, 40);
PEXAR_SCENE_CHECK_OFFSET(TaskctlMigrationRecord, allow_trust_app_taskctl_count, 48);
#endif

#endif /* PEXAR_SCENE_H */
