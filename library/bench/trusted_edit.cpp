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
//   n COUNT PATH   the same calls, COUNT of them; answers as "s" does, then
//                  why the first call that did not succeed failed (its code,
//                  or the bus's error), if one did not
//   o COUNT        opens COUNT UNIX sockets (in pairs, close-on-exec) and keeps
//                  them open; answers with the number open
#include <sys/socket.h>

#include <algorithm>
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

// SaveJson calls of `path` with the bytes it holds while `more(calls made)`;
// prints the calls that succeeded, those that did not, the milliseconds taken
// and, with `why`, the first failure's reason.
template <class More>
void save_while(const std::string& path, bool why, More more) {
  std::ifstream in(path, std::ios::binary);
  const pexar::bus::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long saved = 0, failed = 0;
  std::string first_failure;
  const auto start = std::chrono::steady_clock::now();
  while (more(saved + failed)) {
    auto rc = pexar::bus::call_once<std::int32_t>({}, "SaveJson", std::chrono::minutes(5), path, bytes);
    if (rc && *rc == 0) {
      ++saved;
    } else if (failed++ == 0) {
      first_failure = rc ? "SaveJson answered " + std::to_string(*rc) : rc.error().to_string();
    }
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%ld %ld %.3f", saved, failed, took.count());
  std::replace(first_failure.begin(), first_failure.end(), '\n', ' ');  // the answer is one line
  if (why) std::printf(" %s", first_failure.c_str());
  std::printf("\n");
}

// Opens `count` UNIX sockets, kept open for the program's life; answers the
// number open.
void open_sockets(long count) {
  long opened = 0;
  for (int pair[2]; opened + 2 <= count && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;)
    opened += 2;
  std::printf("%ld\n", opened);
}

}  // namespace

int main() {
  char line[4096];
  int status = 0;
  while (std::fgets(line, sizeof line, stdin)) {
    long n = 0;
    char path[4096];
    if (std::sscanf(line, "s %ld %4095s", &n, path) == 2) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(n);
      save_while(path, false, [end](long) { return std::chrono::steady_clock::now() < end; });
    } else if (std::sscanf(line, "n %ld %4095s", &n, path) == 2) {
      save_while(path, true, [n](long calls) { return calls < n; });
    } else if (std::sscanf(line, "o %ld", &n) == 1) {
      open_sockets(n);
    } else {
      const int rc = pexar::lib::set_module_status(pexar::lib::system_services(), PEXAR_SCENE_MODULE_FILECTL, status);
      status ^= 1;
      std::printf("%d\n", rc);
    }
    std::fflush(stdout);
  }
  return 0;
}
