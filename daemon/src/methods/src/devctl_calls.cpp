/*
 * Runs one of three device-control permission functions, chosen by DevctlCall's position in the
 * table, on a platform-call thread that is waited on for at most `limit`.
 */
#include "pexar/daemon/devctl_calls.hpp"

#include <array>
#include <cstring>

#include "zorv/devctl.h"

namespace pexar::daemon {
namespace {

// Makes the memcpy below copy exactly the record's bytes into the library's struct.
static_assert(sizeof(devctl_addon_record) == scene::kAddonRecordSize);

struct DevctlFunction {
  std::string_view name;
  int (*fn)(const devctl_addon_record*);
};

// In the order of DevctlCall.
constexpr std::array<DevctlFunction, 3> kDevctlFunctions = {{
    {"devctl_add_perm", devctl_add_perm},
    {"devctl_update_perm", devctl_update_perm},
    {"devctl_remove_perm", devctl_remove_perm},
}};

}  // namespace

int call_devctl(std::string_view who, DevctlCall call, const scene::AddonRecord& record,
                std::chrono::milliseconds limit) {
  const DevctlFunction& f = kDevctlFunctions[static_cast<std::size_t>(call)];
  // The lambda captures the copy by value, so a thread still running after a timeout reads memory
  // it owns, not the caller's record.
  devctl_addon_record copy;  // the call's own: its thread may outlive this wait
  std::memcpy(&copy, record.bytes.data(), sizeof copy);
  return call_platform(who, f.name, [fn = f.fn, copy] { return fn(&copy); }, limit).value_or(kPlatformCallDidNotReturn);
}

}  // namespace pexar::daemon
