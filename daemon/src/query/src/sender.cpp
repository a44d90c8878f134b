#include "pexar/daemon/sender.hpp"

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>

namespace pexar::daemon {

std::string to_log_text(const ProcessInfo& info) {
  return "ProcessInfo(" + std::to_string(info.pid) + ", " + bus::debug_quote(info.exe) + ", " +
         std::to_string(info.uid) + ")";
}

namespace {

const bus::CallTarget kBusDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

Result<std::uint32_t> ask_driver(bus::Connection& conn, const char* member, const std::string& name) {
  auto r = bus::call_method<std::uint32_t>(conn, kBusDriver, member, bus::kDefaultCallTimeout, name);
  if (!r) return bus::to_error(r.error());
  return *r;
}

}  // namespace

Result<Sender> query_sender_info(std::string_view unique_name) {
  auto conn = bus::Connection::open_system();
  if (!conn) return bus::to_error(conn.error());
  const std::string name(unique_name);

  auto pid = ask_driver(*conn, "GetConnectionUnixProcessID", name);
  if (!pid) return std::move(pid).error();
  auto uid = ask_driver(*conn, "GetConnectionUnixUser", name);
  if (!uid) return std::move(uid).error();

  auto dir = proc::ProcessDir::open(static_cast<pid_t>(*pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  // The directory was opened after the bus daemon answered. Asking once more proves
  // that the sender's connection, and so its process, still existed when it was
  // opened: the directory cannot belong to a later process that reused the pid.
  auto again = ask_driver(*conn, "GetConnectionUnixProcessID", name);
  if (!again) return std::move(again).error();
  if (*again != *pid) return Error::message("sender process changed while it was identified");

  auto exe = proc::exe_path_of_pid(*dir);
  if (!exe) return std::move(exe).error();
  return Sender{ProcessInfo{*pid, std::move(*exe), *uid},
                std::make_shared<const proc::ProcessDir>(std::move(*dir))};
}

}  // namespace pexar::daemon
