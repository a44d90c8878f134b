// Stand-in for the zorv framework status library. Calls are journalled with their
// arguments. The status lives in state/zorv_status.current (and, once set
// permanently, state/zorv_status.permanent); a successful setter also writes the new
// value into the framework's status file when that file exists (inside the test
// sandbox it is a tmpfs file), as the real framework reflects its status there.
// Without any state, zorv_get_status reports what the status file holds, or 0.
// A scripted result replaces a function's return value and skips its effect.
#include "zorv_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "standin/standin.hpp"

namespace {

constexpr const char* kLib = "libzorv_status";
constexpr const char* kStatusFile = "/sys/kernel/security/zorv/status";

bool parse_status(std::string text, int& out) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

void mirror_to_status_file(int status) {
  int fd = ::open(kStatusFile, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  std::string text = std::to_string(status) + "\n";
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

int set_status(const char* function, int status, bool permanent) {
  standin::journal(kLib, function, {std::to_string(status)});
  int r = standin::scripted(function, 0);
  if (r != 0) return r;
  std::string text = std::to_string(status);
  standin::write_file(standin::state_path("zorv_status.current"), text);
  if (permanent) standin::write_file(standin::state_path("zorv_status.permanent"), text);
  mirror_to_status_file(status);
  return 0;
}

}  // namespace

extern "C" {

int zorv_get_status(void) {
  standin::journal(kLib, "zorv_get_status", {});
  if (standin::scripted_text("zorv_get_status")) return standin::scripted("zorv_get_status", 0);
  int status = 0;
  for (const std::string& path : {standin::state_path("zorv_status.current"),
                                  standin::state_path("zorv_status.permanent"),
                                  std::string(kStatusFile)}) {
    auto text = standin::read_file(path);
    if (text && parse_status(*text, status)) return status;
  }
  return 0;
}

int zorv_set_status_permanent(int status) {
  return set_status("zorv_set_status_permanent", status, true);
}

int zorv_set_status_temporary(int status) {
  return set_status("zorv_set_status_temporary", status, false);
}

}  // extern "C"
