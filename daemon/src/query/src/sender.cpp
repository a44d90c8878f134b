#include "pexar/daemon/sender.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/proc/unix_sockets.hpp>

#include <pexar/daemon/check_deadline.hpp>

#include "bus_daemon_sockets.hpp"
#include "bus_driver.hpp"
#include "bus_sockets.hpp"
#include "connection_watch.hpp"
#include "connections_on_bus.hpp"
#include "for_tests.hpp"
#include "identity_cache.hpp"

namespace pexar::daemon {

std::string to_log_text(const ProcessInfo& info) {
  std::string out = "ProcessInfo(" + std::to_string(info.pid) + ", " + bus::debug_quote(info.exe) + ", " +
                    std::to_string(info.uid);
  if (!info.script.empty()) out += ", script " + bus::debug_quote(info.script);
  return out + ")";
}

namespace {

// How long a count waits, at most, for the bus daemon to drop a connection its
// caller let go of (and for the copies that keep it open to be closed). Honest
// closes return within microseconds; this is for a bus daemon and closing
// threads that a busy machine runs late.
constexpr std::chrono::seconds kLetGoWaitLimit{10};

// A refusal that holds for the rest of the connection's life: remembered, so that
// later calls on the connection are refused without any work.
Error refuse_connection(const std::string& name, const std::string& why) {
  connections_on_bus().refuse(name, why);
  return Error::message(why);
}

// The pid, uid and process directory of connection `name` of bus daemon
// `bus_id`: kept from an earlier call, else asked of the bus daemon (one question
// for the pid and uid, then the guards below) and kept.
Result<KnownConnection> identify_connection(const std::string& name, const std::string& bus_id) {
  // Once the process that opened the connection has ended, its directory reads
  // nothing and every later call on the connection is refused: whoever holds the
  // connection then is not the process the bus daemon names.
  if (auto known = known_connections().find(name, bus_id)) return std::move(*known);

  // The connection joined before its call arrived, but the watch may not have
  // read the join yet: every join before the call is heard once it has made a
  // round trip (and the question below asked).
  if (!connections_on_bus().noted(name)) {
    if (auto heard = await_bus_announcements(); !heard) return std::move(heard).error();
  }
  // The watch asked which process opened the connection when it joined.
  // With that answer the directory is opened first, and the one question below,
  // answered after it was opened, both gives the user and proves what asking
  // twice proves otherwise (see below).
  std::optional<proc::ProcessDir> early;
  if (auto joined = connection_pids().pid_of(name, CheckDeadline::left())) {
    if (auto opened = proc::ProcessDir::open(static_cast<pid_t>(*joined))) early.emplace(std::move(*opened));
  }
  auto creds = ask_credentials(name);
  if (!creds) return std::move(creds).error();
  const std::uint32_t pid = *creds->pid;
  const bool opened_before = early && early->pid() == static_cast<pid_t>(pid);
  auto dir = opened_before ? Result<proc::ProcessDir>(std::move(*early)) : proc::ProcessDir::open(static_cast<pid_t>(pid));
  if (!dir) return std::move(dir).error().context("error when get exe path by pid");
  if (!opened_before) {
    // The directory was opened after the bus daemon answered. Asking once more
    // proves that the sender's connection still existed when it was opened (not
    // that its opener did: a child may keep the connection; see below).
    auto again = ask_process_id(name);
    if (!again) return std::move(again).error();
    if (*again != pid) return Error::message("sender process changed while it was identified");
  }
  // The process that opened the connection started before the connection joined
  // the bus; one that started later got the pid after the opener had ended.
  if (dir->start_time() > connections_on_bus().latest_start(name))
    return refuse_connection(name, "process " + std::to_string(pid) +
                                       " started after its connection joined the bus: the pid was reused");
  // The thread's connection may have been replaced while asking: keep what was
  // learnt under the bus it was learnt from.
  auto asked_on = driver_bus_id();
  if (!asked_on) return std::move(asked_on).error();
  KnownConnection known{*asked_on, pid, *creds->uid, std::make_shared<const proc::ProcessDir>(std::move(*dir)), std::nullopt};
  known_connections().add(name, known);
  return known;
}

}  // namespace

void forget_sender(std::string_view unique_name) {
  const std::string name(unique_name);
  known_connections().forget(name);
  connections_on_bus().forget(name);
  connection_pids().left(name);
}

std::optional<std::uint64_t> note_pid_question(std::string_view unique_name) {
  return connection_pids().question(std::string(unique_name));
}

void note_pid_answer(std::uint64_t question, std::string_view unique_name, const PidAnswer& answer) {
  connection_pids().answer(question, std::string(unique_name), answer);
}

void note_connections_followed() { connection_pids().followed(); }

void note_sender_appeared(std::string_view unique_name) {
  connections_on_bus().appeared(std::string(unique_name), boot_ticks_now());
}

void note_senders_watched() { connections_on_bus().watched(boot_ticks_now()); }

std::size_t known_sender_count() { return known_connections().size(); }

Result<Sender> query_sender_info(std::string_view unique_name) {
  const CheckDeadline deadline;  // unless the call's own is set
  const std::string name(unique_name);
  drain_driver();
  auto bus_id = driver_bus_id();
  if (!bus_id) return std::move(bus_id).error();
  if (auto why = connections_on_bus().refusal(name, *bus_id)) return Error::message(*why);
  auto known = identify_connection(name, *bus_id);
  if (!known) return std::move(known).error();
  const proc::ProcessDir& dir = *known->process;
  bus::Connection* driver = thread_driver();
  if (!driver) return Error::message("no connection to the bus daemon");

  auto id = proc::program_identity(dir);
  if (!id) return std::move(id).error();

  // The bus daemon recorded the user the connection was opened as; a process that
  // has changed its user since (or that inherited the connection from a process of
  // another user) is not the one the record describes.
  auto uid = dir.effective_uid();
  if (!uid) return std::move(uid).error().context("failed to read the caller's user id");
  if (*uid != known->uid)
    return refuse_connection(name, "process " + std::to_string(known->pid) + " (" + bus::debug_quote(id->program) +
                                       ") runs as uid " + std::to_string(*uid) + ", its connection was opened as uid " +
                                       std::to_string(known->uid));

  std::uint64_t bus_socket = known->held ? known->held->inode : 0;
  if (!known->held || !still_holds(dir, known->uid, *driver, *known->held)) {
    auto held = bus_sockets_held(dir, known->uid, *driver, SearchFor::First);
    if (!held) return std::move(held).error().context("failed to check the sender's bus connection");
    if (held->own.empty()) {
      const std::string among =
          held->all_examined ? "" : " among its first " + std::to_string(kMaxExaminedSockets) + " sockets";
      const std::string found =
          held->kept ? "its socket to the bus daemon, descriptor " + std::to_string(*held->kept) +
                           ", is not close-on-exec (kept across an exec)"
                     : "it holds no socket connected to the bus daemon" + among;
      return refuse_connection(name, "process " + std::to_string(known->pid) + " (" + bus::debug_quote(id->program) +
                                         ") holds no bus connection of its own: " + found);
    }
    known_connections().remember_held(name, held->own.front());
    bus_socket = held->own.front().inode;
  }

  return Sender{ProcessInfo{known->pid, std::move(id->program), known->uid, std::move(id->script)},
                std::move(known->process), bus_socket, name};
}

namespace {

// Whether the process of `process` had not ended when this was asked: through
// `handle` (a pidfd, which tells a zombie from a live process), else through its
// state (a zombie keeps its directory and its start time).
bool not_ended(const proc::ProcessDir& process, const fs::UniqueFd& handle) {
  if (handle) return proc::pidfd_running(handle.get());
  auto status = process.status();
  return status && status->state != 'Z' && status->state != 'X';
}

// Whether every bus socket of its own found in `held` (read or not by the bus
// daemon) is still held by `process` under the same descriptor. A process's
// descriptor table is emptied as it ends, before the far ends of its sockets
// see them close, and before a handle on it tells that it ended.
bool still_holds_all(const proc::ProcessDir& process, const HeldSearch& held) {
  auto now = process.sockets(kMaxExaminedSockets + 1);
  if (!now) return false;
  const auto listed = [&](const HeldBusSocket& s) {
    return std::find(now->begin(), now->end(), proc::HeldSocket{s.inode, s.descriptor}) != now->end();
  };
  return std::all_of(held.own.begin(), held.own.end(), listed) &&
         std::all_of(held.unread.begin(), held.unread.end(), listed);
}

}  // namespace

Result<ConnectionCount> count_bus_connections(const Sender& sender) {
  if (!sender.process) return Error::message("caller process not opened");
  const CheckDeadline scope;  // unless the call's own is set
  const auto deadline = CheckDeadline::get();
  auto opened = driver_bus_id();  // opens this thread's connection when it has none
  if (!opened) return std::move(opened).error();
  const proc::ProcessDir& process = *sender.process;
  // Opened before the sockets are read: the process it names is the one whose
  // sockets they are, and it tells at the end whether that process lived on.
  const int pidfd = open_process_handle(process);
  if (pidfd == -ESRCH) return Error::message("the caller's process ended before its connections were counted");
  fs::UniqueFd handle(pidfd >= 0 ? pidfd : -1);
  // The caller's sockets first. Each socket it had connected to the bus daemon
  // by now is, on the bus daemon's side, waiting in a listener's backlog,
  // being accepted, or accepted.
  auto held = bus_sockets_held(process, sender.info.uid, *thread_driver(), SearchFor::All);
  if (!held) return std::move(held).error().context("failed to count the caller's bus connections");
  PEXAR_SEAM(run_count_hook(CountStep::CallersSocketsRead));
  // Those waiting in a backlog are accepted; then one round trip to the bus
  // daemon, which serves one thing at a time, sees any accept() under way
  // finished: every such socket is then in the bus daemon's descriptor table.
  if (auto accepted = await_backlog_accepted(*thread_driver(), deadline); !accepted)
    return std::move(accepted).error();
  if (connection_pids().is_followed()) {
    if (auto heard = await_bus_announcements(); !heard) return std::move(heard).error();
  } else if (auto answered = driver_round_trip(); !answered) {
    return std::move(answered).error();
  }
  // The round trip may have found the connection closed after its answer, and dropped it.
  bus::Connection* driver = thread_driver();
  if (!driver) return Error::message("no connection to the bus daemon");
  auto reading = read_bus_daemon_sockets(*driver);
  if (!reading) return std::move(reading).error().context("failed to read the bus daemon's connections");
  PEXAR_SEAM(run_count_hook(CountStep::BusDaemonRead));
  ConnectionCount count{0, held->own.size(), held->all_examined, held->unread.size()};
  if (!reading->copies_refused) {
    // Accepted sockets count named or not: so do the caller's, read or not.
    count.attributed = reading->sockets->connections_of(sender.info.pid);
    count.held += count.unread;
    count.unread = 0;
    if (count.attributed > count.held) {
      // A connection the process let go of a moment ago (closed, to open
      // another for this call, say) can still be in the bus daemon's table
      // until the bus daemon has read its end, or, while the copy of its
      // socket taken at the call it carried waits for a closing thread, until
      // that copy is closed: it is given kLetGoWaitLimit to be dropped.
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kLetGoWaitLimit);
      auto gone = let_go_since(*reading->sockets, sender.info.pid, count.attributed - count.held,
                               copy_owner_of(process, sender.info.uid), until);
      if (!gone) return std::move(gone).error().context("failed to look at the caller's connections again");
      count.attributed -= *gone;
    }
  } else {
    // Where the kernel refuses copies of the bus daemon's descriptors, the
    // connections the bus daemon has named for the process stand in, and a
    // socket whose bytes the bus daemon has not read, which may not be named
    // yet, is left out of those it holds.
    if (!connection_pids().is_followed()) return Error::message("the connections on the bus are not followed");
    auto named = connection_pids().attributed_to(sender.info.pid);
    if (!named) return std::move(named).error();
    count.attributed = *named;
  }
  PEXAR_SEAM(run_count_hook(CountStep::AttributedCounted));
  // Its sockets once more: a process that ended meanwhile closed them, and its
  // connections may have left the bus daemon's table after they were seen.
  if (!still_holds_all(process, *held) || !not_ended(process, handle))
    return Error::message("the caller's process ended or let go of a bus socket while its connections were counted");
  // The connection the call came on was in what was just counted: the bus
  // daemon, answering in order, still names its process after the count, and
  // drops a connection's name as it drops its socket. One that left before
  // (closed, or dropped by the bus daemon for a malformed message) would have
  // been counted on neither side.
  auto still = ask_process_id(sender.connection);
  if (!still && still.error().long_form().find("NameHasNoOwner") == std::string::npos)
    return std::move(still).error().context("failed to ask for the process of the connection the call came on");
  if (!still || *still != sender.info.pid)
    return Error::message("the connection the call came on left the bus while the caller's connections were counted");
  return count;
}

}  // namespace pexar::daemon
