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
static int (*const add_by_type)(const DevctlTypeItem *, int) = pexar_scene_add_devctl_by_type;
static int (*const remove_by_type)(const DevctlTypeItem *, int) = pexar_scene_remove_devctl_by_type;
static int (*const add_by_pvid)(const DevctlPvidItem *, int) = pexar_scene_add_devctl_by_pvid;
static int (*const remove_by_pvid)(const DevctlPvidItem *, int) = pexar_scene_remove_devctl_by_pvid;
static int (*const add_netcard)(const DevctlNetcardItem *, int) = pexar_scene_add_devctl_by_netcard_name;
static int (*const remove_netcard)(const DevctlNetcardItem *, int) = pexar_scene_remove_devctl_by_netcard_name;
static DevctlTypeItem *(*const all_types)(int *) = pexar_scene_get_devctl_all_types;
static DevctlTypeItem *(*const by_type)(int, int *) = pexar_scene_get_devctl_by_type;
static DevctlPvidItem *(*const all_pvid)(int *) = pexar_scene_get_devctl_all_pvid;
static DevctlNetcardItem *(*const netcards)(int *) = pexar_scene_get_devctl_netcard;
static int (*const type_disabled)(int, int) = pexar_scene_devctl_is_type_disabled;
static int (*const pvid_disabled)(int, unsigned int, unsigned int, const char *) = pexar_scene_devctl_is_pvid_disabled;
static int (*const netcard_disabled)(int, const char *) = pexar_scene_devctl_is_netcard_disabled;
static int (*const set_group)(int) = pexar_scene_devctl_set_usb_group_perm;
static int (*const get_group)(void) = pexar_scene_devctl_get_usb_group_perm;
static int (*const set_alarm)(int) = pexar_scene_devctl_set_alarm_status;
static int (*const get_alarm)(void) = pexar_scene_devctl_get_alarm_status;
static DeviceInfoRecord *(*const device_info)(int *) = pexar_scene_read_sys_device_info;

int pexar_scene_header_c_uses(void);
int pexar_scene_header_c_uses(void) {
  return set_status != 0 && set_multi != 0 && get_status != 0 && get_from_json != 0 && get_sm != 0 &&
         set_framework != 0 && get_framework != 0 && compile_init != 0 && sm_add != 0 && sm_remove != 0 &&
         add_by_type != 0 && remove_by_type != 0 && add_by_pvid != 0 && remove_by_pvid != 0 && add_netcard != 0 &&
         remove_netcard != 0 && all_types != 0 && by_type != 0 && all_pvid != 0 && netcards != 0 &&
         type_disabled != 0 && pvid_disabled != 0 && netcard_disabled != 0 && set_group != 0 && get_group != 0 &&
         set_alarm != 0 && get_alarm != 0 && device_info != 0;
}
