/* Runs a program under which one system call fails, as it would under a security
 * module or on an old kernel:
 *
 *   refusing_launcher NUMBER ERRNO PROGRAM [ARG...]
 *
 * installs a system call filter under which the call numbered NUMBER fails with
 * the error number ERRNO, then execs PROGRAM; the filter holds for the program
 * and every thread and process it starts. Run as root, which needs no
 * no_new_privs to install a filter. Exit status 97 when the filter cannot be
 * installed, 127 when PROGRAM cannot be run. */
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OWN_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define OWN_ARCH AUDIT_ARCH_AARCH64
#else
#error "no system call filter for this architecture"
#endif

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: refusing_launcher NUMBER ERRNO PROGRAM [ARG...]\n");
    return 97;
  }
  const unsigned number = (unsigned)strtoul(argv[1], NULL, 10);
  const unsigned errnum = (unsigned)strtoul(argv[2], NULL, 10);
  if (errnum == 0 || errnum > SECCOMP_RET_DATA) {
    fprintf(stderr, "refusing_launcher: bad error number %s\n", argv[2]);
    return 97;
  }
  struct sock_filter code[] = {
      /* Calls of another architecture's table pass. */
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, OWN_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | errnum),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {sizeof code / sizeof code[0], code};
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    perror("refusing_launcher: cannot install the filter");
    return 97;
  }
  execv(argv[3], argv + 3);
  perror("refusing_launcher: cannot run the program");
  return 127;
}
