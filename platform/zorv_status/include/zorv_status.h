/* The zorv framework status (libzorv_status.so.1).
 *
 * The status is a signed 32-bit number whose meaning belongs to the framework; 0 is
 * the state in which only the initial policy compile runs. The setters return 0 on
 * success; zorv_get_status returns the status, or a negative value when it cannot be
 * read. Callers pass values through unchanged and reply the results unchanged. */
#ifndef PEXAR_PLATFORM_ZORV_STATUS_H
#define PEXAR_PLATFORM_ZORV_STATUS_H

#ifdef __cplusplus
extern "C" {
#endif

int zorv_get_status(void);
/* Sets the status and keeps it across restarts. */
int zorv_set_status_permanent(int status);
/* Sets the status until the next restart. */
int zorv_set_status_temporary(int status);

#ifdef __cplusplus
}
#endif

#endif
