// The write-target checks of the two policy-saving methods, run on top of the
// common frame's caller checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pexar/bus/payloads.hpp>
#include <pexar/error/expected.hpp>

#include "pexar/daemon/call_context.hpp"

namespace pexar::daemon {

// The write target of a policy save below "/etc/zorv/policy": the canonical parent
// directory of `file_path` joined with its file name, after the allowed-directory
// test, the file-name test, the symbolic-link test and, for the sm policy file,
// the sm-caller rule; or the reply code of the refusal (4 for the path, 3 for the
// sm-caller rule), its line logged.
Expected<std::string, bus::ReplyCode> check_policy_write_target(const CallContext& ctx,
                                                                std::string_view file_path);

}  // namespace pexar::daemon
