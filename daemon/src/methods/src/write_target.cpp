/*
 * Builds the target path of a policy save from the parent directory that check_path_in_root
 * accepts and the request's file name. It then rejects links and guards the sm policy file,
 * returning every refusal as a bus reply code for the handler to send.
 */
#include "write_target.hpp"

#include <pexar/log/syslog.hpp>

#include "pexar/daemon/checks.hpp"

namespace pexar::daemon {

Expected<std::string, bus::ReplyCode> check_policy_write_target(const CallContext& ctx,
                                                                std::string_view file_path) {
  using bus::ReplyCode;
  auto parent = check_path_in_root(file_path, kPolicyRoot);
  if (!parent) {
    // Both policy-saving methods write this line under the name of SavePolicy.
    log::log_error("save_policy: security check failed for " + log::escape_for_log(file_path) + ": " +
                   parent.error().text);
    return unexpected(ReplyCode::InvalidParameter);
  }
  const std::string name = file_name_of(file_path);
  if (name.empty()) return unexpected(ReplyCode::InvalidParameter);
  std::string target = *parent;
  // The separator is added only when missing, so the parent "/etc/zorv/policy" with name
  // "a.policy" gives "/etc/zorv/policy/a.policy", while a parent already ending in '/' gets no
  // doubled slash.
  if (target.empty() || target.back() != '/') target.push_back('/');
  target += name;
  if (auto refused = check_not_symlink(target); !refused.empty()) {
    log::log_error("save_json: " + log::escape_for_log(refused));
    return unexpected(ReplyCode::InvalidParameter);
  }
  // The sm test runs on the joined target, not on the raw argument.
  if (is_sm_policy_file(target) && (ctx.sm_caller_refusal() || !ctx.sender_unchanged()))
    return unexpected(ReplyCode::Refused);
  return target;
}

}  // namespace pexar::daemon
