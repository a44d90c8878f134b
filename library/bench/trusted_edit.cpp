// A program that makes scene edits and saves on request, for the edit benchmark,
// which installs it at a trusted program's path; the library's code is linked
// into it (no library outside the system's directories is mapped, as the daemon
// requires of a trusted program). Each request is one line on its input, each
// answer one line on its output:
//   e              switches the filectl module of its scene (on, off, on, ...);
//                  answers with the export's code
//   s MS PATH      calls SaveJson with PATH and the bytes PATH holds, as the
//                  library calls the daemon (a new connection per call), again
//                  and again for MS milliseconds; answers with the calls that
//                  succeeded, those that did not, and the milliseconds taken
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <pexar/bus/bus.hpp>
#include <pexar/lib/module_status.hpp>
#include <pexar_scene.h>

namespace {

void save_for(long ms, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const pexar::bus::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long saved = 0, failed = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    auto rc = pexar::bus::call_once<std::int32_t>({}, "SaveJson", std::chrono::minutes(5), path, bytes);
    ++(rc && *rc == 0 ? saved : failed);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%ld %ld %.3f\n", saved, failed, took.count());
}

}  // namespace

int main() {
  char line[4096];
  int status = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    long ms = 0;
    char path[4096];
    if (std::sscanf(line, "s %ld %4095s", &ms, path) == 2) {
      save_for(ms, path);
    } else {
      const int rc = pexar::lib::set_module_status(pexar::lib::system_services(), PEXAR_SCENE_MODULE_FILECTL, status);
      status ^= 1;
      std::printf("%d\n", rc);
    }
    std::fflush(stdout);
  }
  return 0;
}
