#include "bus_driver.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <pexar/bus/codec.hpp>
#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/own_connections.hpp>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

namespace pexar::daemon {
namespace {

// The connection on which this thread asks the bus daemon about senders: one of
// its own, never the one a call arrived on. Opened on first use and kept for the
// thread's later questions, so that a worker thread of the daemon sets up one
// connection in its life instead of one per call; closed with the thread.
thread_local std::optional<OwnConnection> t_driver;

// Opens the thread's connection when it has none, and waits, until the
// deadline at most, for it to be ready for questions: its authentication and
// its Hello answered (nothing to wait for on one in use). sd-bus would wait for
// those within limits of its own, 25 s and more, at the first question on it.
// The time left until the deadline once it is ready.
Result<std::chrono::microseconds> ready_driver() {
  if (!t_driver) {
    auto conn = bus::Connection::open_system();
    if (!conn) return bus::to_error(conn.error());
    t_driver.emplace(std::move(*conn));
  }
  sd_bus* b = t_driver->connection().get();
  for (;;) {
    if (sd_bus_is_ready(b) > 0) return CheckDeadline::left();
    const auto left = CheckDeadline::left();
    if (left.count() == 0) return CheckDeadline::ran_out("before the bus daemon took this daemon's connection");
    int r = sd_bus_process(b, nullptr);
    if (r == 0) r = sd_bus_wait(b, static_cast<std::uint64_t>(left.count()));
    if (r < 0) return Error::os(-r).context("failed to connect to the bus daemon");
  }
}

// One question to the bus daemon, which may wait for the answer until the
// thread's CheckDeadline: past it, the question fails. sd-bus takes a limit of 0
// for its default of 25 s, so a question with no time left is not asked. A kept
// connection found closed (the bus went away and came back, say) is replaced
// and the question asked once more on the new one; the failure of a new
// connection is the answer.
template <class Question, class Answer = std::invoke_result_t<Question, bus::Connection&, std::chrono::microseconds>>
Answer ask_driver(Question question) {
  for (;;) {
    const bool kept = t_driver.has_value();
    auto limit = ready_driver();
    if (!t_driver) return std::move(limit).error();  // none could be opened
    if (limit && limit->count() == 0) limit = CheckDeadline::ran_out("before the bus daemon answered");
    Answer r = limit ? question(t_driver->connection(), *limit) : Answer(std::move(limit).error());
    const bool open = drain_driver();
    if (r) return r;
    if (CheckDeadline::left().count() == 0) return CheckDeadline::ran_out("before the bus daemon answered");
    if (open || !kept) return r;
  }
}

}  // namespace

bus::Connection* thread_driver() { return t_driver ? &t_driver->connection() : nullptr; }

bool drain_driver() {
  if (!t_driver) return false;
  sd_bus* b = t_driver->connection().get();
  int r = 0;
  while ((r = sd_bus_process(b, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(b) <= 0) {
    t_driver.reset();
    return false;
  }
  return true;
}

Result<std::string> driver_bus_id() {
  if (auto ready = ready_driver(); !ready) return std::move(ready).error();
  sd_id128_t id;
  int r = sd_bus_get_bus_id(t_driver->connection().get(), &id);
  if (r < 0) return Error::os(-r).context("failed to read the bus id");
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

Result<void> driver_round_trip() {
  return ask_driver([&](bus::Connection& conn, std::chrono::microseconds limit) -> Result<void> {
    auto r = bus::call_method<std::string>(conn, kBusDriver, "GetId", limit);
    if (!r) return bus::to_error(r.error());
    return ok();
  });
}

Result<std::uint32_t> ask_process_id(const std::string& name) {
  return ask_driver([&](bus::Connection& conn, std::chrono::microseconds limit) -> Result<std::uint32_t> {
    auto r = bus::call_method<std::uint32_t>(conn, kBusDriver, "GetConnectionUnixProcessID", limit, name);
    if (!r) return bus::to_error(r.error());
    return *r;
  });
}

Result<Credentials> read_credentials(sd_bus_message* m) {
  auto bad = [](int r) { return Error::os(r < 0 ? -r : EBADMSG).context("malformed credentials from the bus daemon"); };
  Credentials out;
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r <= 0) return bad(r);
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return bad(r);
    const std::string_view k(key);
    std::uint32_t number = 0;
    int fd = -1;
    if ((k == "ProcessID" || k == "UnixUserID") && sd_bus_message_enter_container(m, 'v', "u") > 0) {
      if ((r = sd_bus_message_read(m, "u", &number)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      (k == "ProcessID" ? out.pid : out.uid) = number;
    } else if (k == "ProcessFD" && sd_bus_message_enter_container(m, 'v', "h") > 0) {
      if ((r = sd_bus_message_read(m, "h", &fd)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      out.handle = fs::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return bad(r);
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return bad(r);
  }
  if (r < 0) return bad(r);
  return out;
}

Result<Credentials> ask_credentials(const std::string& name) {
  auto creds = ask_driver([&](bus::Connection& conn, std::chrono::microseconds limit) -> Result<Credentials> {
    auto call = conn.new_method_call(kBusDriver.destination, kBusDriver.path, kBusDriver.interface,
                                     "GetConnectionCredentials");
    if (!call) return bus::to_error(call.error());
    if (!call->append(name)) return Error::message("failed to build the credentials question");
    auto reply = conn.call(*call, limit);
    if (!reply) return bus::to_error(reply.error());
    if (reply->signature() != "a{sv}") return Error::message("unexpected credentials reply " + std::string(reply->signature()));
    return read_credentials(reply->get());
  });
  if (!creds) return creds;
  if (!creds->pid) return Error::message("the bus daemon gave no process id for " + name);
  if (!creds->uid) return Error::message("the bus daemon gave no user id for " + name);
  return creds;
}

}  // namespace pexar::daemon
