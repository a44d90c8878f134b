/*
 * Reads the pid, mnt and user namespace links of process 1 and publishes them once for the whole
 * process. The first set_system_namespaces stores the value in an owned heap object and publishes
 * its address through an atomic; later calls discard their argument. system_namespaces returns
 * null until then.
 */
#include "pexar/daemon/namespaces.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include <pexar/proc/utf8.hpp>

namespace pexar::daemon {
namespace {

std::once_flag g_once;
std::unique_ptr<SystemNamespaces> g_storage;
std::atomic<const SystemNamespaces*> g_namespaces{nullptr};

}  // namespace

Result<std::string> read_namespace_link(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Error::os(errno);
    // readlink neither terminates nor reports truncation, so a result that fills the buffer may be
    // cut; the buffer doubles (256, 512, …) and the link is read again.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return proc::utf8_lossy(target);
    }
    target.resize(target.size() * 2);
  }
}

Result<SystemNamespaces> read_system_namespaces() {
  SystemNamespaces ns;
  auto pid = read_namespace_link("/proc/1/ns/pid");
  if (!pid)
    return std::move(pid.error())
        .context("error when get system pid namespace")
        .context("failed to load namespace info");
  auto mnt = read_namespace_link("/proc/1/ns/mnt");
  if (!mnt)
    return std::move(mnt.error())
        .context("error when get system mnt namespace")
        .context("failed to load namespace info");
  auto user = read_namespace_link("/proc/1/ns/user");
  if (!user)
    return std::move(user.error())
        .context("error when get system user namespace")
        .context("failed to load namespace info");
  ns.pid_ns = std::move(*pid);
  ns.user_ns = std::move(*user);
  ns.mnt_ns = std::move(*mnt);
  return ns;
}

void set_system_namespaces(SystemNamespaces ns) {
  std::call_once(g_once, [&] {
    g_storage = std::make_unique<SystemNamespaces>(std::move(ns));
    // The release store pairs with the acquire load below, so a reader that sees the pointer also
    // sees the finished object.
    g_namespaces.store(g_storage.get(), std::memory_order_release);
  });
}

const SystemNamespaces* system_namespaces() {
  return g_namespaces.load(std::memory_order_acquire);
}

}  // namespace pexar::daemon
