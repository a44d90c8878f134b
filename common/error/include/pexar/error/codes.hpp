// C return codes of the library and the conversions that end every exported
// C function: walk the error chain to its root cause, map a SceneError root to
// its kind's code and any other root to 1, after writing the chain to syslog.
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

// Writes the chain as one syslog line at level 4 (error).
void log_error_chain(const Error& e);

// How a failed outcome's chain is written; the product always uses log_error_chain.
using ChainLogger = void (*)(const Error&);

// Success gives 0 and writes nothing; an error is logged (one line), then mapped by
// its root cause.
int error_to_code(Result<void> outcome, ChainLogger log = log_error_chain);
int int_result_to_code(Result<int32_t> outcome,
                       ChainLogger log = log_error_chain);  // the integer is not passed on
int result_to_code(Result<std::string> outcome,
                   ChainLogger log = log_error_chain);  // the text is discarded

}  // namespace pexar
