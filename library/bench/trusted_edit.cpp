// A program that makes scene edits on request, for the edit benchmark, which
// installs it at a trusted program's path: each line on its input switches the
// filectl module of its scene (on, off, on, ...) through the library's code
// linked into it (no library outside the system's directories is mapped, as the
// daemon requires of a trusted program), and answers with the export's code.
#include <cstdio>

#include <pexar/lib/module_status.hpp>
#include <pexar_scene.h>

int main() {
  char line[16];
  int status = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    const int rc = pexar::lib::set_module_status(pexar::lib::system_services(), PEXAR_SCENE_MODULE_FILECTL, status);
    status ^= 1;
    std::printf("%d\n", rc);
    std::fflush(stdout);
  }
  return 0;
}
