// SaveAddon and UpdateExectlStrategyState: small pieces of device-control and
// execution-control state handed to the platform.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <pexar/bus/payloads.hpp>
#include <pexar/error/error.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

#include <pexar/scene/addon_record.hpp>
#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/devctl_calls.hpp"
#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/scene_undo.hpp"

namespace pexar::daemon {
namespace {

using scene::AddonRecord;
using scene::parse_addon_record;

using bus::ReplyCode;

constexpr std::string_view kFrameworkPrefix = "/sys/kernel/security/zorv/";

ReplyValue reply(ReplyCode code) { return static_cast<std::int32_t>(code); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the record's fields are little-endian");

// Opens an existing framework file for writing: never created, never truncated,
// and no symbolic link anywhere on the path is followed.
int open_framework_file(const std::string& path) {
  struct open_how how {};
  how.flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) {
    // A kernel without openat2 (or a filter that forbids it): refuse a link in the
    // last component at least.
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  }
  return static_cast<int>(fd);
}

// Writes the whole record; EINVAL from the framework counts as accepted.
int write_record(int fd, bus::ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL) return 0;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

std::optional<std::string> check_save_addon_args(const std::vector<Arg>& args) {
  auto action = bus::decode_addon_action(std::get<std::uint32_t>(args.at(1)));
  if (!action) return action.error().message;
  return std::nullopt;
}

ReplyValue handle_save_addon(CallContext& ctx) {
  const std::string& file_path = ctx.text(0);
  auto action = bus::decode_addon_action(ctx.uint32(1));
  const bus::ByteView data = ctx.bytes(2);

  if (!action || !file_path.starts_with(kFrameworkPrefix) || has_parent_component(file_path))
    return reply(ReplyCode::InvalidParameter);
  auto record = parse_addon_record(data);
  if (!record) return reply(ReplyCode::InvalidParameter);

  // From here on the record may reach the framework: no scene save of this
  // connection is undone after it. Add and Update make both calls, in this
  // order; the record is refused when either of them fails.
  note_record_delivered(ctx.sender_name, ctx.owner());
  bool failed = false;
  auto apply = [&](DevctlCall call) {
    const int ret = call_devctl(ctx.method.snake_name, call, *record);
    if (ret != 0) {
      log::log_error("saved devctl addon policy but returned value " + std::to_string(ret));
      failed = true;
    }
  };
  if (*action == bus::AddonAction::Remove) {
    apply(DevctlCall::Remove);
  } else {
    apply(DevctlCall::Add);
    apply(DevctlCall::Update);
  }
  if (failed) return reply(ReplyCode::InvalidParameter);

  const int fd = open_framework_file(file_path);
  if (fd < 0) {
    log::log_error("failed to open addon data target at " + log::escape_for_log(file_path) + ": " + Error::os(errno).long_form());
    return reply(ReplyCode::IoError);
  }
  const int err = write_record(fd, data);
  ::close(fd);
  if (err != 0) {
    log::log_error("failed to write addon data: " + Error::os(err).long_form());
    return reply(ReplyCode::IoError);
  }
  return reply(ReplyCode::Success);
}

ReplyValue handle_update_exectl_strategy_state(CallContext& ctx) {
  if (ctx.text(0) != kStrategyStateFile) return reply(ReplyCode::InvalidParameter);
  // Written in place: the execution-control framework may hold or watch the file.
  // A missing file is created; a link or anything but a regular file is refused.
  if (auto written = fs::write_file_in_place(std::string(kStrategyStateFile), ctx.text(1),
                                             {.create = true, .regular_only = true});
      !written) {
    log::log_error("failed to save exectl strategy state: " + written.error().long_form());
    return reply(ReplyCode::IoError);
  }
  return reply(ReplyCode::Success);
}

}  // namespace pexar::daemon
