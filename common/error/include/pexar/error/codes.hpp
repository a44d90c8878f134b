// C return codes of the library: an error chain is mapped by its root cause, a
// SceneError root to its kind's code and any other root to 1. (The library's
// frame writes the chain to syslog first, <pexar/lib/outcome.hpp>.)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <pexar/error/error.hpp>

namespace pexar {

// The C code of each SceneError kind, indexed by the kind's number.
inline constexpr std::array<int32_t, kSceneErrorKindCount> kSceneErrorCodes = {
    -100,  // General
    -1,    // InvalidParam
    -100,  // LoadJsonFailed
    -100,  // ModuleNotFound
    -3,    // VariableNotFound
    -2,    // ValueAreadyExists
    -100,  // PolicyPathNotFound
    -3,    // ValueNotExists
    -100,  // CStrUtf8Error
    -100,  // IoError
    -100,  // DBusError
    -100,  // DBusReplyFailure
    -4,    // PermissionDenied
    -5,    // NotSupportZorv
    -6,    // ReadonlyFilesystem
    -100,  // UnknownError
};

int scene_error_code(SceneErrorKind kind);

// The root-cause mapping: the code of the root's SceneError kind, or 1 when the
// root is not a SceneError. Writes nothing.
int root_cause_code(const Error& e);

// The one syslog line of an error chain: the short form.
std::string error_chain_line(const Error& e);

}  // namespace pexar
