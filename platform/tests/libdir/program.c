/* Prints which build of the sample platform library it runs with. */
#include <stdio.h>

int pexar_sample_build(void);

int main(void) {
  printf("build %d\n", pexar_sample_build());
  return 0;
}
