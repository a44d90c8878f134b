/* The installed header compiles as strict C and declares every export with its
 * C signature. */
#include <pexar_scene.h>

/* Each pointer is initialised from an export and typed with the C signature it must have, so a
   header declaration with other parameter or return types makes this initialisation an
   incompatible-pointer error in strict C. */
static int (*const set_status)(int, int) = pexar_scene_set_module_status;
static int (*const set_multi)(int, int, int) = pexar_scene_set_multi_module_status;
static int (*const get_status)(int) = pexar_scene_get_module_status;
static int (*const get_from_json)(int) = pexar_scene_get_module_status_from_json;
static int (*const get_sm)(void) = pexar_scene_get_sm_status;
static int (*const set_framework)(int, int) = pexar_scene_setstatus;
static int (*const get_framework)(void) = pexar_scene_getstatus;
static int (*const compile_init)(void) = pexar_scene_compile_init_policy;
static int (*const sm_add)(const char *) = pexar_scene_sm_add_authorized_caller;
static int (*const sm_remove)(const char *) = pexar_scene_sm_remove_authorized_caller;
/* The devctl edits take an array of items and its length. */
static int (*const add_by_type)(const DevctlTypeItem *, int) = pexar_scene_add_devctl_by_type;
static int (*const remove_by_type)(const DevctlTypeItem *, int) = pexar_scene_remove_devctl_by_type;
static int (*const add_by_pvid)(const DevctlPvidItem *, int) = pexar_scene_add_devctl_by_pvid;
static int (*const remove_by_pvid)(const DevctlPvidItem *, int) = pexar_scene_remove_devctl_by_pvid;
static int (*const add_netcard)(const DevctlNetcardItem *, int) = pexar_scene_add_devctl_by_netcard_name;
static int (*const remove_netcard)(const DevctlNetcardItem *, int) = pexar_scene_remove_devctl_by_netcard_name;
/* The getters return an array and report its length through the int pointer; by_type also takes an
   int before that pointer. */
static DevctlTypeItem *(*const all_types)(int *) = pexar_scene_get_devctl_all_types;
static DevctlTypeItem *(*const by_type)(int, int *) = pexar_scene_get_devctl_by_type;
static DevctlPvidItem *(*const all_pvid)(int *) = pexar_scene_get_devctl_all_pvid;
static DevctlNetcardItem *(*const netcards)(int *) = pexar_scene_get_devctl_netcard;
static int (*const type_disabled)(int, int) = pexar_scene_devctl_is_type_disabled;
/* The pvid test takes an int, two unsigned ints and a string, in that order. */
static int (*const pvid_disabled)(int, unsigned int, unsigned int, const char *) = pexar_scene_devctl_is_pvid_disabled;
static int (*const netcard_disabled)(int, const char *) = pexar_scene_devctl_is_netcard_disabled;
static int (*const set_group)(int) = pexar_scene_devctl_set_usb_group_perm;
static int (*const get_group)(void) = pexar_scene_devctl_get_usb_group_perm;
static int (*const set_alarm)(int) = pexar_scene_devctl_set_alarm_status;
static int (*const get_alarm)(void) = pexar_scene_devctl_get_alarm_status;
/* The device information reader follows the same array-and-count shape as the devctl getters. */
static DeviceInfoRecord *(*const device_info)(int *) = pexar_scene_read_sys_device_info;

/* The kid exports name subjects by a record pointer, except removal, which takes a string and an
   int. */
static int (*const kid_add_subject)(const KidSubjectRecord *) = pexar_scene_add_kid_subject;
static int (*const kid_remove_subject)(const char *, int) = pexar_scene_remove_kid_subject;
static KidSubjectRecord *(*const kid_get_subject)(int *) = pexar_scene_get_kid_subject;
static int (*const kid_add_resource)(const char *) = pexar_scene_add_kid_resource;
static int (*const kid_remove_resource)(const char *) = pexar_scene_remove_kid_resource;
static char **(*const kid_get_resource)(int *) = pexar_scene_get_kid_resource;
/* Adding a kid policy takes the subject record, a string and an int; removal drops the int. */
static int (*const kid_add_policy)(const KidSubjectRecord *, const char *, int) = pexar_scene_add_kid_policy;
static int (*const kid_remove_policy)(const KidSubjectRecord *, const char *) = pexar_scene_remove_kid_policy;
static KidPolicyRecord *(*const kid_get_policy)(int *) = pexar_scene_get_kid_policy;
static KidPolicyRecord *(*const kid_get_policy_by)(const KidSubjectRecord *, int *) =
    pexar_scene_get_kid_policy_by_subject;
/* Device blacklist edits take the subject record, an int and an unsigned int, and share one
   signature for add and remove. */
static int (*const kid_add_device)(const KidSubjectRecord *, int, unsigned int) = pexar_scene_kid_add_device_blacklist;
static int (*const kid_remove_device)(const KidSubjectRecord *, int, unsigned int) =
    pexar_scene_kid_remove_device_blacklist;
static KidDeviceBlacklistRecord *(*const kid_get_device)(int *) = pexar_scene_kid_get_device_blacklist;
/* The box exports take one or two strings; only box_set also takes an int. */
static int (*const box_set)(const char *, const char *, int) = pexar_scene_box_set_attr;
static int (*const box_get)(const char *, const char *) = pexar_scene_box_get_attr;
static int (*const box_remove)(const char *, const char *) = pexar_scene_box_remove_box;
/* The user protect exports each take one string and return int. */
static int (*const protect_add)(const char *) = pexar_scene_box_add_user_protect;
static int (*const protect_remove)(const char *) = pexar_scene_box_remove_user_protect;
static int (*const protect_is)(const char *) = pexar_scene_box_is_user_protected;

/* The kid records keep their sizes in C too (a negative array size fails to compile). */
typedef char kid_subject_size_check[sizeof(KidSubjectRecord) == 4232 ? 1 : -1];
/* A wrong size turns the array size into -1, which no C compiler accepts, so the build stops on
   any layout change. */
typedef char kid_policy_size_check[sizeof(KidPolicyRecord) == 8200 ? 1 : -1];
typedef char kid_device_size_check[sizeof(KidDeviceBlacklistRecord) == 4236 ? 1 : -1];
/* uid starts at byte 4232 of a 4236-byte record, leaving 4 bytes from uid to the end. */
typedef char kid_device_uid_check[offsetof(KidDeviceBlacklistRecord, uid) == 4232 ? 1 : -1];

/* The typedefs let exports that share a signature sit in one array, where each element is checked
   against the typedef. */
typedef int (*exception_edit_fn)(unsigned int, const char *, unsigned int, const char *);
typedef int (*exception_multi_fn)(unsigned int, const char *, unsigned int, const char **, int);
typedef int (*exception_pid_fn)(int, unsigned int, const char *);
typedef int (*exception_multi_pid_fn)(int, unsigned int, const char **, int);
typedef ExceptionPolicyRecord *(*exception_get_fn)(int *);
typedef void (*exception_free_fn)(ExceptionPolicyRecord *, int);
/* Add and remove for filectl and taskctl share one signature, so all four are checked by this one
   array. */
static const exception_edit_fn exception_edits[] = {
    pexar_scene_filectl_exception_add, pexar_scene_filectl_exception_remove, pexar_scene_taskctl_exception_add,
    pexar_scene_taskctl_exception_remove};
static const exception_multi_fn exception_multis[] = {
    pexar_scene_filectl_exception_multi_add, pexar_scene_filectl_exception_multi_remove,
    pexar_scene_taskctl_exception_multi_add, pexar_scene_taskctl_exception_multi_remove};
/* The pid forms drop the first unsigned int and the first string, and start with an int. */
static const exception_pid_fn exception_pids[] = {pexar_scene_taskctl_exception_add_by_pid,
                                                  pexar_scene_taskctl_exception_remove_by_pid};
static const exception_multi_pid_fn exception_multi_pids[] = {pexar_scene_taskctl_exception_multi_add_by_pid,
                                                              pexar_scene_taskctl_exception_multi_remove_by_pid};
static int (*const filectl_clear)(unsigned int, const char *) = pexar_scene_filectl_exception_clear_resource_policy;
static int (*const taskctl_clear)(const char *) = pexar_scene_taskctl_exception_clear_resource_policy;
static int (*const taskctl_clear_pid)(int) = pexar_scene_taskctl_exception_clear_resource_policy_by_pid;
static const exception_get_fn exception_gets[] = {pexar_scene_filectl_exception_get_policy,
                                                  pexar_scene_taskctl_exception_get_policy};
static const exception_free_fn exception_frees[] = {pexar_scene_filectl_exception_policy_free,
                                                    pexar_scene_taskctl_exception_policy_free};
/* The filectl self protect exports start with an unsigned int, while the kmodctl and taskctl ones
   start with an int, so they need two arrays. */
static int (*const filectl_self_protect[])(unsigned int, const char *) = {
    pexar_scene_filectl_self_protect_exception_add, pexar_scene_filectl_self_protect_exception_remove};
static int (*const other_self_protect[])(int, const char *) = {
    pexar_scene_kmodctl_self_protect_exception_add, pexar_scene_kmodctl_self_protect_exception_remove,
    pexar_scene_taskctl_self_protect_exception_add, pexar_scene_taskctl_self_protect_exception_remove};
/* Single-pid edits take one int; the multi forms take an int array and its length. */
static int (*const task_by_pid[])(int) = {pexar_scene_taskctl_add_by_pid, pexar_scene_taskctl_remove_by_pid};
static int (*const task_multi_by_pid[])(const int *, int) = {pexar_scene_taskctl_multi_add_by_pid,
                                                              pexar_scene_taskctl_multi_remove_by_pid};

/* The prototype comes before the definition, as strict warning sets ask of a function that is not
   static. */
int pexar_scene_header_c_uses(void);
int pexar_scene_header_c_uses(void) {
  /* Every pointer, and element 0 of each array, is read so that none counts as unused; no export's
     address is null, so the result is 1. */
  return set_status != 0 && set_multi != 0 && get_status != 0 && get_from_json != 0 && get_sm != 0 &&
         set_framework != 0 && get_framework != 0 && compile_init != 0 && sm_add != 0 && sm_remove != 0 &&
         exception_edits[0] != 0 && exception_multis[0] != 0 && exception_pids[0] != 0 &&
         exception_multi_pids[0] != 0 && filectl_clear != 0 && taskctl_clear != 0 && taskctl_clear_pid != 0 &&
         exception_gets[0] != 0 && exception_frees[0] != 0 && filectl_self_protect[0] != 0 &&
         other_self_protect[0] != 0 && task_by_pid[0] != 0 && task_multi_by_pid[0] != 0 &&
         kid_add_subject != 0 && kid_remove_subject != 0 && kid_get_subject != 0 && kid_add_resource != 0 &&
         kid_remove_resource != 0 && kid_get_resource != 0 && kid_add_policy != 0 && kid_remove_policy != 0 &&
         kid_get_policy != 0 && kid_get_policy_by != 0 && kid_add_device != 0 && kid_remove_device != 0 &&
         kid_get_device != 0 && box_set != 0 && box_get != 0 && box_remove != 0 && protect_add != 0 &&
         protect_remove != 0 && protect_is != 0 &&
add_by_type != 0 && remove_by_type != 0 && add_by_pvid != 0 && remove_by_pvid != 0 && add_netcard != 0 &&
         remove_netcard != 0 && all_types != 0 && by_type != 0 && all_pvid != 0 && netcards != 0 &&
         type_disabled != 0 && pvid_disabled != 0 && netcard_disabled != 0 && set_group != 0 && get_group != 0 &&
         set_alarm != 0 && get_alarm != 0 && device_info != 0;
}
