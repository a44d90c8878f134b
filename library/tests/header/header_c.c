/* The installed header compiles as strict C and declares every export with its
 * C signature. */
#include <pexar_scene.h>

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

typedef int (*exception_edit_fn)(unsigned int, const char *, unsigned int, const char *);
typedef int (*exception_multi_fn)(unsigned int, const char *, unsigned int, const char **, int);
typedef int (*exception_pid_fn)(int, unsigned int, const char *);
typedef int (*exception_multi_pid_fn)(int, unsigned int, const char **, int);
typedef ExceptionPolicyRecord *(*exception_get_fn)(int *);
typedef void (*exception_free_fn)(ExceptionPolicyRecord *, int);
static const exception_edit_fn exception_edits[] = {
    pexar_scene_filectl_exception_add, pexar_scene_filectl_exception_remove, pexar_scene_taskctl_exception_add,
    pexar_scene_taskctl_exception_remove};
static const exception_multi_fn exception_multis[] = {
    pexar_scene_filectl_exception_multi_add, pexar_scene_filectl_exception_multi_remove,
    pexar_scene_taskctl_exception_multi_add, pexar_scene_taskctl_exception_multi_remove};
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
static int (*const filectl_self_protect[])(unsigned int, const char *) = {
    pexar_scene_filectl_self_protect_exception_add, pexar_scene_filectl_self_protect_exception_remove};
static int (*const other_self_protect[])(int, const char *) = {
    pexar_scene_kmodctl_self_protect_exception_add, pexar_scene_kmodctl_self_protect_exception_remove,
    pexar_scene_taskctl_self_protect_exception_add, pexar_scene_taskctl_self_protect_exception_remove};
static int (*const task_by_pid[])(int) = {pexar_scene_taskctl_add_by_pid, pexar_scene_taskctl_remove_by_pid};
static int (*const task_multi_by_pid[])(const int *, int) = {pexar_scene_taskctl_multi_add_by_pid,
                                                              pexar_scene_taskctl_multi_remove_by_pid};

int pexar_scene_header_c_uses(void);
int pexar_scene_header_c_uses(void) {
  return set_status != 0 && set_multi != 0 && get_status != 0 && get_from_json != 0 && get_sm != 0 &&
         set_framework != 0 && get_framework != 0 && compile_init != 0 && sm_add != 0 && sm_remove != 0 &&
         exception_edits[0] != 0 && exception_multis[0] != 0 && exception_pids[0] != 0 &&
         exception_multi_pids[0] != 0 && filectl_clear != 0 && taskctl_clear != 0 && taskctl_clear_pid != 0 &&
         exception_gets[0] != 0 && exception_frees[0] != 0 && filectl_self_protect[0] != 0 &&
         other_self_protect[0] != 0 && task_by_pid[0] != 0 && task_multi_by_pid[0] != 0;
}
