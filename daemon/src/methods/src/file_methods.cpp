// LoadJson and SaveJson: the generic file methods for everything below /etc/pexar-scene.
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/payloads.hpp>
#include <pexar/daemon/audit.hpp>
#include <pexar/daemon/file_saves.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/utf8.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/scene_undo.hpp"

namespace pexar::daemon {
namespace {

ReplyValue load_failure(bus::ReplyCode code, std::string message) {
  return bus::encode_load_json_reply(bus::LoadJsonFailure{static_cast<std::uint32_t>(code), std::move(message)});
}

std::int32_t code(bus::ReplyCode c) { return static_cast<std::int32_t>(c); }

// Whether `parent`, a directory resolved by the path checks, is the scene files'.
bool in_scene_dir(const std::string& parent) {
  const std::string scene_dir = std::string(kSceneRoot) + "/scene";
  char real[PATH_MAX];
  return ::realpath(scene_dir.c_str(), real) != nullptr && parent == real;
}

}  // namespace

ReplyValue handle_load_json(CallContext& ctx) {
  const std::string& path = ctx.text(0);
  auto resolved = check_read_path_in_root(path, kSceneRoot);
  if (!resolved) {
    // A guarded name is refused alike whether the file is there or not, so that a
    // caller who may not read it does not learn that it exists; the log has why.
    if (would_name_sm_scene_file(path)) {
      if (auto refused = ctx.sm_caller_refusal()) {
        ctx.log_error("refused " + log::escape_for_log(path) + ": " + resolved.error().text);
        return load_failure(bus::ReplyCode::Refused, std::string(*refused));
      }
    }
    return load_failure(bus::ReplyCode::InvalidParameter, resolved.error().text);
  }

  // The resolved path, not the given one, decides whether this is the sm scene.
  if (is_sm_scene_file(*resolved)) {
    if (auto refused = ctx.sm_caller_refusal()) return load_failure(bus::ReplyCode::Refused, std::string(*refused));
    if (!ctx.sender_unchanged()) return load_failure(bus::ReplyCode::Refused, "no sm permission");
  }

  // A final component swapped for a link after the check is refused, not followed.
  // A file whose content cannot fit into a reply is not read whole. The file is
  // read straight into its place in the reply, after the reply's header.
  // The reply's room is given within the caller's bounds before the file is
  // read: a user whose replies are left unread holds its own share only.
  bus::Bytes reply(bus::kLoadJsonDataHeaderSize);
  std::optional<std::string> beyond;
  auto read = fs::read_file_append(*resolved, reply, fs::Follow::No, kMaxReplyBodySize, [&](std::size_t size) -> Result<void> {
    if (ctx.reserve && (beyond = ctx.reserve(reply.size() + size))) return Error::os(ENOBUFS);
    return ok();
  });
  if (beyond) {
    ctx.error_reply = ErrorReply{bus::kErrorLimitsExceeded, *beyond};
    return std::monostate{};
  }
  if (!read && read.error() == Error::os(EFBIG)) {
    ctx.log_error("file is larger than a reply may be (" + std::to_string(kMaxReplyBodySize) +
                  " bytes); the call is refused");
    return load_failure(bus::ReplyCode::Refused, "reply too large for the bus");
  }
  if (!read) {
    ctx.log_error("failed to load: " + read.error().long_form());
    return load_failure(bus::ReplyCode::IoError, read.error().message());
  }
  const std::size_t size = reply.size() - bus::kLoadJsonDataHeaderSize;
  const std::string_view content(reinterpret_cast<const char*>(reply.data()) + bus::kLoadJsonDataHeaderSize, size);
  if (!proc::is_valid_utf8(content)) {
    ctx.log_error("failed to load: stream did not contain valid UTF-8");
    return load_failure(bus::ReplyCode::IoError, "stream did not contain valid UTF-8");
  }
  std::uint8_t header[bus::kLoadJsonDataHeaderSize];
  bus::write_load_json_data_header(header, size);
  std::copy(std::begin(header), std::end(header), reply.begin());
  return reply;
}

ReplyValue handle_save_json(CallContext& ctx) {
  const std::string& path = ctx.text(0);
  const bus::ByteView data = ctx.bytes(1);

  auto parent = check_path_in_root(path, kSceneRoot);
  if (!parent) {
    ctx.log_error("security check failed for " + log::escape_for_log(path) + ": " + parent.error().text);
    return code(bus::ReplyCode::InvalidParameter);
  }
  const std::string name = file_name_of(path);
  if (name.empty()) {
    ctx.log_error("invalid file path, no filename: " + log::escape_for_log(path));
    return code(bus::ReplyCode::InvalidParameter);
  }
  const std::string target = (*parent == "/" ? std::string() : *parent) + "/" + name;
  if (std::string why = check_not_symlink(target); !why.empty()) {
    ctx.log_error(log::escape_for_log(why));
    return code(bus::ReplyCode::InvalidParameter);
  }
  if (is_sm_scene_file(target) && ctx.sm_caller_refusal()) return code(bus::ReplyCode::Refused);
  if (!ctx.sender_unchanged()) return code(bus::ReplyCode::Refused);

  // Replaced whole: a failed write leaves the old file as it was. A scene file's
  // save is kept for the policy save that may follow it on this connection.
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::optional<FileWrite> kept;
  Result<void> written = ok();
  if (in_scene_dir(*parent)) {
    auto saved = save_file_keeping(target, text);
    if (saved) kept = std::move(*saved);
    else written = std::move(saved).error();
  } else {
    written = save_file(target, text);
  }
  // Charged to the caller's owner, as the service's call shares count it.
  keep_scene_save(ctx.sender_name, ctx.owner(), std::move(kept));
  if (!written) {
    log::write_syslog(4, "failed to save policy: " + written.error().long_form());
    audit_log(3, kAuditOpSave, kAuditObjPolicy, "save policy failed");
    return code(bus::ReplyCode::IoError);
  }
  return code(bus::ReplyCode::Success);
}

}  // namespace pexar::daemon
