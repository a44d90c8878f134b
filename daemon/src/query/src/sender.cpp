#include "pexar/daemon/sender.hpp"

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>

#include <systemd/sd-bus.h>

#include <optional>

namespace pexar::daemon {

std::string to_log_text(const ProcessInfo& info) {
  return "ProcessInfo(" + std::to_string(info.pid) + ", " + bus::debug_quote(info.exe) + ", " +
         std::to_string(info.uid) + ")";
}

namespace {

const bus::CallTarget kBusDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

// The connection on which this thread asks the bus daemon about senders: one of
// its own, never the one a call arrived on. Opened on first use and kept for the
// thread's later questions, so that a worker thread of the daemon sets up one
// connection in its life instead of one per call; closed with the thread.
thread_local std::optional<bus::Connection> t_driver;

// One question to the bus daemon. A kept connection found closed (the bus went
// away and came back, say) is replaced and the question asked once more on the
// new one; the failure of a new connection is the answer.
Result<std::uint32_t> ask_driver(const char* member, const std::string& name) {
  for (;;) {
    const bool kept = t_driver.has_value();
    if (!kept) {
      auto conn = bus::Connection::open_system();
      if (!conn) return bus::to_error(conn.error());
      t_driver.emplace(std::move(*conn));
    }
    auto r = bus::call_method<std::uint32_t>(*t_driver, kBusDriver, member, bus::kDefaultCallTimeout, name);
    const bool open = sd_bus_is_open(t_driver->get()) > 0;
    if (open) {
      while (sd_bus_process(t_driver->get(), nullptr) > 0) {
      }  // drops what else came in (the bus daemon's NameAcquired), so nothing piles up
    } else {
      t_driver.reset();
    }
    if (r) return *r;
    if (open || !kept) return bus::to_error(r.error());
  }
}

}  // namespace

Result<Sender> query_sender_info(std::string_view unique_name) {
  const std::string name(unique_name);

  auto pid = ask_driver("GetConnectionUnixProcessID", name);
  if (!pid) return std::move(pid).error();
  auto uid = ask_driver("GetConnectionUnixUser", name);
  if (!uid) return std::move(uid).error();

  auto dir = proc::ProcessDir::open(static_cast<pid_t>(*pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  // The directory was opened after the bus daemon answered. Asking once more proves
  // that the sender's connection, and so its process, still existed when it was
  // opened: the directory cannot belong to a later process that reused the pid.
  auto again = ask_driver("GetConnectionUnixProcessID", name);
  if (!again) return std::move(again).error();
  if (*again != *pid) return Error::message("sender process changed while it was identified");

  auto exe = proc::exe_path_of_pid(*dir);
  if (!exe) return std::move(exe).error();
  return Sender{ProcessInfo{*pid, std::move(*exe), *uid},
                std::make_shared<const proc::ProcessDir>(std::move(*dir))};
}

}  // namespace pexar::daemon
