/* The zorv policy interpreter (libzorvinterpreter.so.1): compiles the policy files
 * under /etc/zorv/policy and loads the result into the kernel.
 *
 * Every function returns 0 on success and any other value on failure; callers test
 * only for zero. String arguments are NUL-terminated UTF-8, lent for the duration of
 * the call. The library's own headers leave the value type of a dynamic variable
 * open; the daemon passes 1 or 0, so it is declared as int here. */
#ifndef PEXAR_PLATFORM_ZORVINTERPRETER_H
#define PEXAR_PLATFORM_ZORVINTERPRETER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Initial compile of the whole policy set while the framework status is 0. */
int compileInitPolicy(void);
/* Compile of the whole policy set; sendPolicy loads the result. */
int compilePolicy(void);
/* Recompile one changed section of one scene. */
int compileSectionPolicy(const char* scene, const char* section);
/* Load the compiled policy into the kernel. */
int sendPolicy(void);
/* Set one dynamic boolean of a scene's policy at run time, without a compile. */
int modifyDynamicVariable(const char* scene, const char* name, int value);

#ifdef __cplusplus
}
#endif

#endif
