/* The platform's audit log (libpexar_log.so.1).
 *
 * One record is a level, an operation, an object and a message; the texts are
 * NUL-terminated UTF-8, lent for the duration of the call and not kept. The
 * library's own headers leave the result open and callers never use it; it is
 * declared as int here. */
#ifndef PEXAR_PLATFORM_PEXAR_LOG_H
#define PEXAR_PLATFORM_PEXAR_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

int pexar_log_v2_for_scene(int level, const char* op, const char* obj, const char* msg);

#ifdef __cplusplus
}
#endif

#endif
