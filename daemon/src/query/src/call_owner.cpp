#include "pexar/daemon/call_owner.hpp"

#include <pexar/proc/identity.hpp>

#include "bus_driver.hpp"
#include "descriptor_copies.hpp"

namespace pexar::daemon {

std::string call_owner(std::uint32_t pid, std::uint32_t uid) {
  const std::string unidentified(kUnidentifiedCallOwner);
  auto process = proc::ProcessDir::open(static_cast<pid_t>(pid));
  if (!process) return unidentified;
  // Running as another user, it is not the process that opened the connection
  // but one that got its pid later.
  auto runs_as = process->effective_uid();
  if (!runs_as || *runs_as != uid) return unidentified;
  std::string owner = copy_owner_of(*process, uid).describe();
  // Reaped meanwhile, its namespace may not have been read.
  return process->alive() ? owner : unidentified;
}

std::string root_call_owner() { return CopyOwner::user(0).describe(); }

std::optional<std::string> call_owner_of(sd_bus_message* credentials) {
  if (sd_bus_message_is_method_error(credentials, nullptr)) return std::nullopt;
  auto read = read_credentials(credentials);
  if (!read || !read->pid || !read->uid) return std::nullopt;
  return call_owner(*read->pid, *read->uid);
}

}  // namespace pexar::daemon
