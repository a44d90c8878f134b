// Turning policy files on disk into the framework's active policy: the framework
// status, compile and send through the interpreter, the default scene policy file
// and the regeneration of one scene's policy file from its scene file.
#pragma once

#include <cstdint>
#include <string_view>

#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/scenes.hpp>
#include <pexar/error/error.hpp>

namespace pexar::daemon {

using bus::ReplyCode;

// The framework status from /sys/kernel/security/zorv/status: an optional sign and
// decimal digits in the signed 32-bit range, optionally followed by one line feed
// (securityfs files end with one). A missing or unreadable file, or any other
// content, is status 0. Never fails.
std::int32_t read_zorv_status();
// The same rule applied to a text already read.
std::int32_t parse_zorv_status(std::string_view text);

// Status 0: compileInitPolicy alone; otherwise compilePolicy and, when that
// succeeds, sendPolicy. Each failure is logged and audited. Returns Success or
// SyncCommandError.
ReplyCode compile_and_send_policy();

// The fixed content of the default scene policy file (296 bytes).
extern const std::string_view kDefaultScenePolicy;

enum class DefaultPolicyOutcome : unsigned { AlreadyThere = 0, WrittenAndSent = 1, Failed = 2 };

// Creates /etc/zorv/policy/for_scene.policy with the default content when it does
// not exist (whatever an existing one holds, it is left alone), then compiles and
// sends. Failures are logged at level 4.
DefaultPolicyOutcome write_default_scene_policy();

// Reads the entry's scene file, generates its policy text and replaces the entry's
// policy file with it (whole, atomically). Nothing is written when reading, parsing
// or generating fails; the first failure is returned without a context of its own
// (the operating-system error, or an "io error" over the reader's or the
// generator's error). Logs nothing, compiles nothing.
Result<void> regenerate_scene_policy(const SceneEntry& entry);

}  // namespace pexar::daemon
