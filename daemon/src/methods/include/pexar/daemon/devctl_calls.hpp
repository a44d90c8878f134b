// The device-control library's permission calls (libzorv_devctl), each on a copy
// of the record and with a wait (platform_call.hpp): one the library has not
// returned from within `limit` answers kPlatformCallDidNotReturn, so that a hung
// device-control call holds neither the caller's thread nor its locks (the sm
// switch's).
#pragma once

#include <chrono>
#include <string_view>

#include <pexar/daemon/platform_call.hpp>
#include <pexar/scene/addon_record.hpp>

namespace pexar::daemon {

enum class DevctlCall { Add, Update, Remove };

// The function's result; `who` heads the log line of a call that did not return.
int call_devctl(std::string_view who, DevctlCall call, const scene::AddonRecord& record,
                std::chrono::milliseconds limit = kPlatformChangeLimit);

}  // namespace pexar::daemon
