#include "bus_driver.hpp"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <pexar/bus/codec.hpp>
#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/own_connections.hpp>

#include <systemd/sd-bus.h>
#include <systemd/sd-id128.h>

#include "driver_drain.hpp"

namespace pexar::daemon {
namespace {

// The connection on which a thread asks the bus daemon about senders, and its
// hand-over to the drain thread, which reads it while the thread does not use it.
struct ThreadDriver {
  explicit ThreadDriver(bus::Connection conn) : own(std::move(conn)), drained(own.connection().get()) {}
  sd_bus* get() const { return own.connection().get(); }

  OwnConnection own;
  DrainedConnection drained;  // destroyed first: taken back from the drain thread before the connection is freed
};

// The connection on which this thread asks the bus daemon about senders: one of
// its own, never the one a call arrived on. Opened on first use and kept for the
// thread's later questions, so that a worker thread of the daemon sets up one
// connection in its life instead of one per call; closed with the thread.
// Every use of its sd_bus holds `drained` (a Use); reading its socket's
// identity (sd_bus_get_fd) needs nothing.
thread_local std::optional<ThreadDriver> t_driver;

// One use of the thread's connection: taken from the drain thread, handed back
// at the end.
using Use = std::unique_lock<DrainedConnection>;

// The thread's connection, opened when it has none. It takes no descriptors:
// the bus daemon passes none to it, so no client can make the thread (or the
// drain thread) close a file of its choosing, whose close may never return, as
// it drops a message; and the bus daemon hands it no process handle (the
// "ProcessFD" credential), so a sender's process is pinned by asking for its
// pid once more (see sender.cpp).
Result<void> open_driver() {
  if (t_driver) return ok();
  auto conn = bus::Connection::open_system(bus::Descriptors::Refused);
  if (!conn) return bus::to_error(conn.error());
  t_driver.emplace(std::move(*conn));
  return ok();
}

// Under a Use: waits, until the deadline at most, for the thread's connection
// to be ready for questions: its authentication and its Hello answered
// (nothing to wait for on one in use). sd-bus would wait for those within
// limits of its own, 25 s and more, at the first question on it. The time left
// until the deadline once it is ready.
Result<std::chrono::microseconds> ready_driver() {
  sd_bus* b = t_driver->get();
  for (;;) {
    if (sd_bus_is_ready(b) > 0) return CheckDeadline::left();
    const auto left = CheckDeadline::left();
    if (left.count() == 0) return CheckDeadline::ran_out("before the bus daemon took this daemon's connection");
    int r = sd_bus_process(b, nullptr);
    if (r == 0) r = sd_bus_wait(b, static_cast<std::uint64_t>(left.count()));
    if (r < 0) return Error::os(-r).context("failed to connect to the bus daemon");
  }
}

// Under a Use: sends `call` on connection `b` and reads what comes in, one
// message at a time, until its answer has come, waiting `limit` at most (then
// ETIMEDOUT). Whatever else comes is dropped as it is read: nothing waits for
// it, and sd-bus drops what nothing takes. So nobody's messages pile up in this
// process while the answer is awaited (where sd_bus_call would keep every
// message that comes before its answer). Errors are worded as sd_bus_call's.
bus::Result<bus::Message> await_answer(sd_bus* b, const bus::Message& call, std::chrono::microseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  bus::Message answer;
  const auto on_answer = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
    *static_cast<bus::Message*>(userdata) = bus::Message::ref(m);
    return 1;
  };
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_async(b, &slot, call.get(), on_answer, &answer, static_cast<std::uint64_t>(limit.count()));
  if (r < 0) return pexar::unexpected(bus::Error::from_errno(-r, "method call failed"));
  // Freed on every way out: an answer that comes later finds no callback, and
  // is dropped as anything else.
  const std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> asked(slot, &sd_bus_slot_unref);
  while (!answer) {
    r = sd_bus_process(b, nullptr);
    if (r < 0) return pexar::unexpected(bus::Error::from_errno(-r, "method call failed"));
    if (answer) break;
    if (sd_bus_is_open(b) <= 0) return pexar::unexpected(bus::Error::from_errno(ECONNRESET, "method call failed"));
    if (r > 0) continue;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return pexar::unexpected(bus::Error::from_errno(ETIMEDOUT, "method call failed"));
    r = sd_bus_wait(b, static_cast<std::uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return pexar::unexpected(bus::Error::from_errno(-r, "method call failed"));
  }
  if (sd_bus_message_is_method_error(answer.get(), nullptr))
    return pexar::unexpected(bus::Error::from_sd_bus(sd_bus_message_get_error(answer.get()),
                                                     -sd_bus_message_get_errno(answer.get()), "method call failed"));
  return answer;
}

// Under a Use: calls `member` of the bus daemon on the thread's connection and
// reads the answer as `Reply`, as bus::call_method does.
template <class Reply, class... Args>
bus::Result<Reply> ask_bus_daemon(bus::Connection& conn, const char* member, std::chrono::microseconds limit,
                                  const Args&... args) {
  auto msg = conn.new_method_call(kBusDriver.destination, kBusDriver.path, kBusDriver.interface, member);
  if (!msg) return pexar::unexpected(std::move(msg).error());
  auto appended = msg->append(args...);
  if (!appended) return pexar::unexpected(std::move(appended).error());
  auto reply = await_answer(conn.get(), *msg, limit);
  if (!reply) return pexar::unexpected(std::move(reply).error());
  auto values = reply->template read_all<Reply>();
  if (!values) return pexar::unexpected(std::move(values).error());
  return std::get<0>(std::move(*values));
}

// Under a Use: reads what has come in on the thread's connection (the bus
// daemon's NameAcquired, say), a batch at most, as the drain thread reads it:
// the drain thread reads the rest once this thread lets go. A close the bus
// daemon made behind more is found by the next question, which reads up to its
// answer. Whether the connection is still open.
bool read_what_came() {
  sd_bus* b = t_driver->get();
  int r = 0;
  for (int n = 0; n < kDrainBatch && (r = sd_bus_process(b, nullptr)) > 0; ++n) {
  }
  return r >= 0 && sd_bus_is_open(b) > 0;
}

// One question to the bus daemon, which may wait for the answer until the
// thread's CheckDeadline: past it, the question fails. sd-bus takes a limit of 0
// for its default of 25 s, so a question with no time left is not asked. A kept
// connection found closed (the bus went away and came back, say) is replaced
// and the question asked once more on the new one; the failure of a new
// connection is the answer. The connection is taken from the drain thread for
// the question and handed back after it.
template <class Question, class Answer = std::invoke_result_t<Question, bus::Connection&, std::chrono::microseconds>>
Answer ask_driver(Question question) {
  for (;;) {
    const bool kept = t_driver.has_value();
    if (auto opened = open_driver(); !opened) return std::move(opened).error();  // none could be opened
    bool open = false;
    Answer r = [&]() -> Answer {
      const Use use(t_driver->drained);
      auto limit = ready_driver();
      if (limit && limit->count() == 0) limit = CheckDeadline::ran_out("before the bus daemon answered");
      Answer answer = limit ? question(t_driver->own.connection(), *limit) : Answer(std::move(limit).error());
      open = read_what_came();
      return answer;
    }();
    if (!open) t_driver.reset();
    if (r) return r;
    if (CheckDeadline::left().count() == 0) return CheckDeadline::ran_out("before the bus daemon answered");
    if (open || !kept) return r;
  }
}

}  // namespace

bus::Connection* thread_driver() { return t_driver ? &t_driver->own.connection() : nullptr; }

bool drain_driver() {
  if (!t_driver) return false;
  bool open = false;
  {
    const Use use(t_driver->drained);
    open = read_what_came();
  }
  if (!open) t_driver.reset();
  return open;
}

Result<std::string> driver_bus_id() {
  if (auto opened = open_driver(); !opened) return std::move(opened).error();
  const Use use(t_driver->drained);
  if (auto ready = ready_driver(); !ready) return std::move(ready).error();
  sd_id128_t id;
  int r = sd_bus_get_bus_id(t_driver->get(), &id);
  if (r < 0) return Error::os(-r).context("failed to read the bus id");
  char text[SD_ID128_STRING_MAX];
  return std::string(sd_id128_to_string(id, text));
}

Result<void> driver_round_trip() {
  return ask_driver([&](bus::Connection& conn, std::chrono::microseconds limit) -> Result<void> {
    auto r = ask_bus_daemon<std::string>(conn, "GetId", limit);
    if (!r) return bus::to_error(r.error());
    return ok();
  });
}

Result<std::uint32_t> ask_process_id(const std::string& name) {
  return ask_driver([&](bus::Connection& conn, std::chrono::microseconds limit) -> Result<std::uint32_t> {
    auto r = ask_bus_daemon<std::uint32_t>(conn, "GetConnectionUnixProcessID", limit, name);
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
    if ((k == "ProcessID" || k == "UnixUserID") && sd_bus_message_enter_container(m, 'v', "u") > 0) {
      if ((r = sd_bus_message_read(m, "u", &number)) < 0 || (r = sd_bus_message_exit_container(m)) < 0) return bad(r);
      (k == "ProcessID" ? out.pid : out.uid) = number;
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
    auto reply = await_answer(conn.get(), *call, limit);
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
