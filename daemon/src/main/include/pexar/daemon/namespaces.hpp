// The pid, mount and user namespaces of process 1, recorded once when service mode
// starts and read by the caller checks afterwards.
#pragma once

#include <string>

#include <pexar/error/error.hpp>

namespace pexar::daemon {

struct SystemNamespaces {
  std::string pid_ns;  // target of /proc/1/ns/pid, e.g. "pid:[4026531836]"
  std::string mnt_ns;  // target of /proc/1/ns/mnt
  std::string user_ns;  // target of /proc/1/ns/user
};

// Reads the three links of process 1. Errors: "failed to load namespace info"
// over "error when get system pid namespace" (or "... mnt namespace", "... user
// namespace") over the operating-system error.
Result<SystemNamespaces> read_system_namespaces();

// Records the namespaces; the first call wins and later ones are ignored. Safe
// from any thread.
void set_system_namespaces(SystemNamespaces ns);
// The recorded namespaces, or nullptr while none are recorded (subcommand runs
// never record them).
const SystemNamespaces* system_namespaces();

// The target of a namespace link as text; bytes that are not UTF-8 become U+FFFD.
Result<std::string> read_namespace_link(const std::string& path);

}  // namespace pexar::daemon
