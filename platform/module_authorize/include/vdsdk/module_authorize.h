/*
 * libvdsdk_module_authorize (soname libvdsdk_module_authorize.so.1): which
 * permission a process has for one of the platform's protection modules.
 */
#ifndef VDSDK_MODULE_AUTHORIZE_H
#define VDSDK_MODULE_AUTHORIZE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Module numbers as the platform counts them. */
#define TDV_MODULE_EXECTL 1
#define TDV_MODULE_DEVCTL 3
#define TDV_MODULE_FILECTL 4
#define TDV_MODULE_KMODCTL 5
#define TDV_MODULE_TASKCTL 6
#define TDV_MODULE_NETCTL 7

/* Permission values: 1 grants the module, anything else does not. */
#define TDV_PERMISSION_DENIED 0
#define TDV_PERMISSION_GRANTED 1

/*
 * Asks the permission of process pid for module. On success returns 0 and stores
 * the permission in *permission; otherwise returns a negative errno value (-EINVAL
 * for a NULL permission pointer, -EIO when the permission records cannot be read)
 * and leaves *permission untouched. flags is reserved and passed as 0 (its type,
 * int, is ours to choose).
 */
int tdv_get_permission_bypid(uint32_t pid, uint32_t module, int32_t *permission, int flags);

#ifdef __cplusplus
}
#endif

#endif /* VDSDK_MODULE_AUTHORIZE_H */
