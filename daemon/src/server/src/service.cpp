#include <pexar/daemon/service.hpp>

#include "pexar/daemon/bus_service.hpp"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>


#include <pexar/bus/bus.hpp>
#include <pexar/fs/file.hpp>
#include <pexar/log/syslog.hpp>

#include "pexar/daemon/call_owner.hpp"
#include "pexar/daemon/checks.hpp"
#include "pexar/daemon/connection_watch_end.hpp"
#include "pexar/daemon/introspection.hpp"
#include "pexar/daemon/methods.hpp"
#include "pexar/daemon/own_connections.hpp"
#include "pexar/daemon/scene_undo.hpp"
#include "pexar/daemon/sender.hpp"
#include "pexar/daemon/shared_state.hpp"
#include "held_calls.hpp"
#include "reply_outbox.hpp"
#include "worker_pool.hpp"

namespace pexar::daemon {

// ---- the bus loop ----

namespace {

// Calls of one owner (a user, see call_owner.hpp) running at once: its further
// calls wait in its own queue, so that no user holds more than its share of the
// threads however many connections and calls it has.
constexpr std::size_t kMaxCallsPerUser = 16;
// Threads for the calls of every owner but root, bounded so that a flood of
// callers cannot grow the daemon without end; root's calls run on up to
// kMaxCallsPerUser threads of their own beside them and never wait behind
// another user's.
constexpr std::size_t kMaxCallThreads = 64;
// Calls of one sender (one bus connection) running at once; its further calls
// wait in its own queue, so it cannot take its user's share from its other
// connections.
constexpr std::size_t kMaxCallsPerSender = 4;
// Calls of one owner kept beyond the kMaxCallsPerUser it runs (waiting, or
// answered with their replies not yet written to the bus), and the bytes all
// its calls hold until their replies have left the daemon: the call's message,
// the room its reply is given while it is made (a file read for it, say), then
// the reply; an owner holding no other call is always given one, however large.
// A user's programs may make a few hundred calls at once, each on a connection
// of its own (the bus daemon lets a user open 256); root's bounds are larger. A
// call beyond them is refused at once, a reply beyond them is not made (the
// call is answered with the refusal): so one owner's calls, whatever their
// number, size or flags, and whether or not it reads its replies, hold at most
// 64 MiB (root's 256 MiB), and all owners' at most that times the owners with
// calls under way.
constexpr std::size_t kMaxWaitingCallsPerUser = 256;
constexpr std::size_t kMaxHeldBytesPerUser = std::size_t{64} << 20;
constexpr std::size_t kMaxWaitingCallsOfRoot = 1024;
constexpr std::size_t kMaxHeldBytesOfRoot = std::size_t{256} << 20;
// What a call holds beside its arguments: its header (the path, interface and
// member are this service's, the bus names at most 255 bytes each), sd-bus's
// record of the message and the call's entries here.
constexpr std::size_t kCallOverhead = 4096;
// What a reply holds beside its body: its header and sd-bus's record of it.
constexpr std::size_t kReplyOverhead = 1024;
// The largest message sd-bus reads; a body the bus thread cannot measure counts
// as that, so that it is kept only for an owner that holds no other call.
constexpr std::size_t kLargestMessage = std::size_t{128} << 20;
// Answers charged to no owner (a refusal beyond a bound, the error of a call
// that names nothing this service serves, its introspection, the bus library's
// own answers to Peer calls) are made only while those waiting to be written
// hold less than kMaxUnchargedBytes and fewer than kMaxQueuedMessages messages
// of any kind wait to be written: beyond, the bus daemon is not reading the
// service's connection, and such a call is dropped unanswered, as its answer
// could not leave either.
constexpr std::size_t kMaxUnchargedBytes = std::size_t{1} << 20;
constexpr std::uint64_t kMaxQueuedMessages = 4096;
// Calls whose owner the bus daemon has not told yet, kept until it has (a
// connection's first calls, however many it sends at once): while they hold
// kMaxUnknownOwnerBytes, the bus thread reads no further call, only the
// answers that tell their owners.
constexpr std::size_t kMaxUnknownOwnerBytes = std::size_t{64} << 20;
// Once calls of kBurstBytes in all have been kept since memory was last given
// back to the system, it is given back when the calls held hold kSettledBytes
// or less, at most once per kGiveBackInterval.
constexpr std::size_t kBurstBytes = std::size_t{32} << 20;
constexpr std::size_t kSettledBytes = std::size_t{4} << 20;
constexpr auto kGiveBackInterval = std::chrono::seconds(1);
// Calls refused beyond a bound are logged at most once per kRefusalLogInterval,
// with their number since the last line: a flood does not flood the log.
constexpr auto kRefusalLogInterval = std::chrono::seconds(60);
// Connections whose owner is kept, for each owner; beyond that the owner's own
// connections learnt first go, and such a connection is asked about again at
// its next call. Four times the connections the bus daemon lets one user have
// at once; another owner's connections never take the place of one's own.
constexpr std::size_t kMaxKeptCallersPerOwner = 1024;
// Answered by the bus library itself (Ping, GetMachineId) before any handler here.
constexpr const char* kPeer = "org.freedesktop.DBus.Peer";
constexpr const char* kIntrospectable = "org.freedesktop.DBus.Introspectable";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

std::string_view str(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// A reply that could not be sent is logged; a lost connection then ends the
// service loop (sd_bus_process fails).
void check_sent(int r, std::string_view what) {
  if (r < 0) log::write_syslog(4, "failed to send " + std::string(what) + ": " + std::strerror(-r));
}

// A string list, refused past kMaxListArgLength entries without reading further.
int read_capped_list(sd_bus_message* m, std::vector<std::string>& out, bool& too_long) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r <= 0) return r < 0 ? r : -ENXIO;
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, 's', &s);
    if (r < 0) return r;
    if (r == 0) break;
    if (out.size() == kMaxListArgLength) {
      too_long = true;
      return -E2BIG;
    }
    out.emplace_back(s);
  }
  return sd_bus_message_exit_container(m);
}

// Appends one reply value to a method return.
int append_reply(sd_bus_message* reply, const ReplyValue& value) {
  return std::visit(
      [&](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return 0;
        else
          return bus::BusType<T>::append(reply, v);
      },
      value);
}

// Reads the body of a call into the method's arguments; the text of an error reply on failure.
bool read_args(sd_bus_message* m, const MethodSpec& spec, std::vector<Arg>& args, std::string& why) {
  for (const ArgSpec& a : spec.in) {
    int r = -EINVAL;
    if (a.type == "s") {
      std::string v;
      r = bus::BusType<std::string>::read(m, v);
      args.emplace_back(std::move(v));
    } else if (a.type == "ay") {
      // A view into the message, which the bus thread keeps until the reply has gone.
      bus::HeldBytes v;
      r = bus::BusType<bus::HeldBytes>::read(m, v);
      args.emplace_back(std::move(v));
    } else if (a.type == "as") {
      std::vector<std::string> v;
      bool too_long = false;
      r = read_capped_list(m, v, too_long);
      if (too_long) {
        why = "argument '" + std::string(a.name) + "' holds more than " + std::to_string(kMaxListArgLength) +
              " entries";
        return false;
      }
      args.emplace_back(std::move(v));
    } else if (a.type == "b") {
      bool v = false;
      r = bus::BusType<bool>::read(m, v);
      args.emplace_back(v);
    } else if (a.type == "i") {
      std::int32_t v = 0;
      r = bus::BusType<std::int32_t>::read(m, v);
      args.emplace_back(v);
    } else if (a.type == "u") {
      std::uint32_t v = 0;
      r = bus::BusType<std::uint32_t>::read(m, v);
      args.emplace_back(v);
    }
    if (r < 0) {
      why = "failed to read argument '" + std::string(a.name) + "': " + std::strerror(-r);
      return false;
    }
  }
  if (spec.check_args != nullptr) {
    if (auto refusal = spec.check_args(args)) {
      why = std::move(*refusal);
      return false;
    }
  }
  return true;
}

// The bytes the message of call `m` of method `spec` holds, as the bus thread
// tells them before the body is decoded: kCallOverhead and its arguments as the
// bus lays them out (with room for their alignment). A byte array's length is
// read in place, without reading the array; a string is read (sd-bus checks it
// as UTF-8 on the way); a list of strings entry by entry, at most
// kMaxListArgLength. A body that cannot be read so (the worker refuses it when
// it decodes it) counts as kLargestMessage. The message is rewound for the worker.
std::size_t call_bytes(sd_bus_message* m, const MethodSpec& spec) {
  std::size_t bytes = kCallOverhead;
  bool read = true;
  for (const ArgSpec& a : spec.in) {
    if (a.type == "ay") {
      const void* p = nullptr;
      std::size_t n = 0;
      read = sd_bus_message_read_array(m, 'y', &p, &n) > 0;
      bytes += 8 + n;
    } else if (a.type == "s") {
      const char* s = nullptr;
      read = sd_bus_message_read_basic(m, 's', &s) > 0;
      bytes += 8 + (read ? std::strlen(s) : 0);
    } else if (a.type == "as") {
      read = sd_bus_message_enter_container(m, 'a', "s") > 0;
      for (std::size_t n = 0; read; ++n) {
        const char* s = nullptr;
        const int r = sd_bus_message_read_basic(m, 's', &s);
        if (r <= 0 || n == kMaxListArgLength) {
          read = r == 0 && sd_bus_message_exit_container(m) >= 0;
          break;
        }
        bytes += 8 + std::strlen(s);
      }
      bytes += 8;
    } else {
      std::uint64_t v = 0;  // b, i or u: four bytes
      read = sd_bus_message_read_basic(m, a.type[0], &v) > 0;
      bytes += 8;
    }
    if (!read) break;
  }
  sd_bus_message_rewind(m, 1);
  return read ? bytes : kLargestMessage;
}

}  // namespace

struct BusService::Impl {
  std::optional<OwnConnection> own;  // the service's connection
  bus::Connection& conn() { return own->connection(); }
  // The bus thread's connection for asking the bus daemon whose a caller's
  // connection is: its answers come on a connection of their own, not behind
  // the calls that a flood has queued for the service's connection, so that a
  // connection's first calls wait for their owner one round trip at most.
  std::optional<OwnConnection> asker;
  sd_bus* asking() { return asker->connection().get(); }
  // Guarded by bus_mu: questions whose answers have not come yet.
  std::size_t questions = 0;
  sd_bus_slot* slot = nullptr;
  sd_bus_slot* owners_slot = nullptr;
  sd_bus_slot* filter_slot = nullptr;
  int event_fd = -1;
  // Readable once the connection watch has ended (the watch's own descriptor).
  int watch_end_fd = -1;
  std::atomic<bool> stopping{false};

  // The connection is used by one thread at a time. The bus thread holds bus_mu
  // while it reads and dispatches calls and lets go of it while it waits; a
  // worker takes it to send replies itself, so that a reply goes out as soon as
  // it is ready, without a hand-back to the bus thread and its wake-up. Only the
  // worker whose turn it is in `outbox` waits for bus_mu; the others queue their
  // replies for it and go on with the next call.
  std::mutex bus_mu;
  // A finished call: its reply value, or the error reply that answers it instead
  // (an InvalidArgs error when its body did not decode).
  struct Finished {
    std::uint64_t id;
    ReplyValue value;
    std::optional<ErrorReply> error_reply;
  };
  // A call the bus thread has kept: its message, until it is answered, and what
  // it is charged in `held` (its owner is empty and nothing is charged while
  // the owner is not known): the message's bytes, and the room given to its
  // reply while it is made.
  struct Kept {
    bus::Message message;
    std::string owner;
    std::size_t bytes;
  };
  // Guarded by bus_mu: the calls kept, by id.
  std::unordered_map<std::uint64_t, Kept> pending;
  // A message handed to the bus library to send on the service's connection, and
  // whose it is: the owner its call is charged to, with what it is charged until
  // the message has left; none for an answer charged to no owner.
  struct Sent {
    std::string owner;
    std::size_t bytes;
  };
  // Guarded by bus_mu: the messages sent, the oldest first, until they have left
  // the daemon. The bus library writes its queue in order, so those beyond the
  // number it still holds have left (its own messages, the answers to Peer
  // calls, are not listed: they make those listed count as queued a little
  // longer, never less).
  std::deque<Sent> sent;
  // Guarded by bus_mu: the bytes of the answers charged to no owner in `sent`,
  // and the calls dropped unanswered since the last line logged.
  std::size_t uncharged_bytes = 0;
  std::size_t dropped = 0;
  // Guarded by bus_mu: the bytes of the calls kept whose owner is not known yet.
  std::size_t unknown_bytes = 0;
  // Guarded by bus_mu: what each owner's kept calls hold, and their bounds.
  HeldCalls held{{kMaxCallsPerUser + kMaxWaitingCallsPerUser, kMaxCallsPerUser, kMaxHeldBytesPerUser},
                 {kMaxCallsPerUser + kMaxWaitingCallsOfRoot, kMaxCallsPerUser, kMaxHeldBytesOfRoot},
                 root_call_owner(),
                 kBurstBytes,
                 kSettledBytes};
  // Guarded by bus_mu: the calls refused beyond a bound since the last line
  // logged, and when that was.
  std::size_t refused = 0;
  std::optional<std::chrono::steady_clock::time_point> refusal_logged;
  // Set (under bus_mu) once the calls' memory is due to be given back; the bus
  // thread gives it back, and when it last did.
  bool give_back_due = false;
  std::optional<std::chrono::steady_clock::time_point> given_back;
  std::uint64_t next_id = 1;
  ReplyOutbox<Finished> outbox;
  // A call the bus thread has read, and the owner whose share it takes.
  struct Accepted {
    std::uint64_t id;
    const MethodSpec* spec;
    std::string owner;
    std::string sender;
    WorkerPool::Job job;
  };
  // Guarded by bus_mu: the calls whose owner is known and that the bus thread has
  // not yet handed to the workers. It hands them over after it has let go of
  // bus_mu, so that waking the workers does not keep their replies waiting for
  // the lock.
  std::vector<Accepted> accepted;
  // Guarded by bus_mu: each connection that has called. Its owner is asked of
  // the bus daemon at its first call, and its calls wait here until the answer
  // comes, however many it sends (kMaxUnknownOwnerBytes bounds them all); the
  // owner is then kept until the bus daemon announces that the connection left,
  // and for the kMaxKeptCallersPerOwner connections of that owner answered for
  // last.
  struct Caller {
    std::string owner;              // empty until the bus daemon has answered
    std::vector<Accepted> waiting;  // its calls until then
    bool left = false;              // it left before the answer came
    std::list<std::string>::iterator age;
  };
  std::unordered_map<std::string, Caller> callers;
  // The connections with a kept owner, by owner, the oldest first.
  std::unordered_map<std::string, std::list<std::string>> ages;

  std::unique_ptr<WorkerPool> pool;

  ~Impl() {
    pool.reset();  // waits for running calls, which still send their replies
    if (slot) sd_bus_slot_unref(slot);
    if (owners_slot) sd_bus_slot_unref(owners_slot);
    if (filter_slot) sd_bus_slot_unref(filter_slot);
    if (event_fd >= 0) ::close(event_fd);
  }

  void wake() {
    std::uint64_t one = 1;
    for (;;) {
      if (::write(event_fd, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
      if (errno == EINTR) continue;
      // EAGAIN: the counter is at its maximum, so the loop is woken already.
      if (errno != EAGAIN) log::write_syslog(4, std::string("failed to wake the bus loop: ") + std::strerror(errno));
      return;
    }
  }

  // A connection left the bus: the owner kept for it goes, and so does the
  // scene save kept for its policy save. (Joins and departures for the caller
  // checks are followed by the connection watch, see follow_connections: this
  // connection's queue at the bus daemon can be filled by any client, and a
  // signal for a full queue is dropped; a lost departure here leaves an entry of
  // `callers` until it is among the oldest, and a kept scene save, bounded.)
  static int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name[0] != ':') return 0;
    if (new_owner[0] != '\0') return 0;
    forget_scene_save(name);
    Impl& s = *static_cast<Impl*>(userdata);
    auto it = s.callers.find(name);
    if (it == s.callers.end()) return 0;
    if (it->second.owner.empty())
      it->second.left = true;  // the answer for it is on its way
    else
      s.forget_caller(it);
    return 0;
  }

  // Guarded by bus_mu: the owner kept for the connection at `it` goes.
  void forget_caller(std::unordered_map<std::string, Caller>::iterator it) {
    auto mine = ages.find(it->second.owner);
    mine->second.erase(it->second.age);
    if (mine->second.empty()) ages.erase(mine);
    callers.erase(it);
  }

  // Guarded by bus_mu: answers call `m` beyond a bound with LimitsExceeded
  // (nothing when it asked for no reply).
  void refuse(sd_bus_message* m, const std::string& why) {
    error_uncharged(m, bus::kErrorLimitsExceeded, why);
    note_refusal(why);
  }

  // Guarded by bus_mu: a call or a reply was refused beyond a bound. The
  // refusals, and the calls dropped unanswered, are logged at most once per
  // kRefusalLogInterval, with their numbers.
  void note_refusal(const std::string& why) {
    ++refused;
    const auto now = std::chrono::steady_clock::now();
    if (refusal_logged && now - *refusal_logged < kRefusalLogInterval) return;
    std::string line = "refused " + std::to_string(refused) + " call(s) beyond their owners' bounds" +
                       (refusal_logged ? " since the last such line" : "") + "; the last: " + why;
    if (dropped > 0)
      line += "; dropped " + std::to_string(dropped) +
              " call(s) unanswered while the bus daemon read none of the service's answers";
    log::write_syslog(4, line);
    refused = 0;
    dropped = 0;
    refusal_logged = now;
  }

  // Guarded by bus_mu: whether an answer charged to no owner may be sent now:
  // while the bus daemon reads the service's connection (see kMaxUnchargedBytes).
  bool answers_leave() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(conn().get(), &queued) < 0) return true;  // closed: the loop ends on it
    return uncharged_bytes < kMaxUnchargedBytes && queued < kMaxQueuedMessages;
  }

  // Guarded by bus_mu: sends `reply`, whose body holds about `body` bytes, charged
  // to no owner, or drops it when such answers cannot leave now.
  void send_uncharged(sd_bus_message* reply, std::size_t body, std::string_view what) {
    if (!answers_leave()) {
      ++dropped;
      return;
    }
    const int r = sd_bus_send(nullptr, reply, nullptr);
    check_sent(r, what);
    if (r < 0) return;
    sent.push_back(Sent{{}, body + kReplyOverhead});
    uncharged_bytes += body + kReplyOverhead;
  }

  // Guarded by bus_mu: answers call `m` with error `name` and `text`, charged to
  // no owner (nothing when it asked for no reply). 1: the call is handled.
  int error_uncharged(sd_bus_message* m, const char* name, const std::string& text) {
    if (sd_bus_message_get_expect_reply(m) == 0) return 1;
    sd_bus_message* reply = nullptr;
    const sd_bus_error error = {name, text.c_str(), 0};
    const int r = sd_bus_message_new_method_error(m, &reply, &error);
    if (r < 0) {
      check_sent(r, "an error reply");
      return 1;
    }
    bus::Message owned = bus::Message::adopt(reply);
    send_uncharged(reply, std::strlen(name) + text.size(), "an error reply");
    return 1;
  }

  // Guarded by bus_mu: the messages that have left the daemon are let go of,
  // and what their calls were charged is given back.
  void settle() {
    std::uint64_t queued = 0;
    if (sd_bus_get_n_queued_write(conn().get(), &queued) < 0) queued = 0;  // closed: nothing is left to send
    while (sent.size() > queued) {
      const Sent& s = sent.front();
      if (s.owner.empty())
        uncharged_bytes -= s.bytes;
      else if (held.give_back(s.owner, s.bytes))
        give_back_due = true;
      sent.pop_front();
    }
  }

  // Guarded by bus_mu: charges kept call `id` to `owner`; false when it is
  // beyond the owner's bounds: it is then refused and let go of.
  bool charge(std::uint64_t id, const std::string& owner) {
    Kept& kept = pending.at(id);
    if (auto refusal = held.take(owner, kept.bytes)) {
      refuse(kept.message.get(), *refusal);
      pending.erase(id);
      return false;
    }
    kept.owner = owner;
    return true;
  }

  // On a worker: gives call `id` `bytes` more room for its reply, within its
  // owner's bounds; the refusal's text when they have none.
  std::optional<std::string> give_room(std::uint64_t id, std::size_t bytes) {
    std::lock_guard lock(bus_mu);
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    if (auto refusal = held.grow(it->second.owner, it->second.bytes, bytes)) {
      note_refusal(*refusal);
      return refusal;
    }
    it->second.bytes += bytes;
    return std::nullopt;
  }

  struct Asking {
    Impl* impl;
    std::string sender;
  };

  void ask_owner(const std::string& sender) {
    auto question = std::make_unique<Asking>(Asking{this, sender});
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_call_method_async(asking(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus", "GetConnectionCredentials", &Impl::on_owner,
                                           question.get(), "s", sender.c_str());
    if (r < 0) {
      owner_known(sender, std::nullopt);
      return;
    }
    ++questions;
    bus::leave_to_connection(slot, std::move(question));
  }

  static int on_owner(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto& asking = *static_cast<Asking*>(userdata);
    --asking.impl->questions;
    try {
      asking.impl->owner_known(asking.sender, call_owner_of(reply));
    } catch (...) {
      // Nothing may unwind through sd-bus (only an allocation can fail here).
    }
    return 0;
  }

  // Guarded by bus_mu: the bus daemon has answered for `sender` (nothing: it could
  // not). Its calls go to the workers under the owner; one that could not be
  // told is not kept, and the connection's next call asks again.
  void owner_known(const std::string& sender, std::optional<std::string> owner) {
    auto it = callers.find(sender);
    if (it == callers.end()) return;
    Caller& caller = it->second;
    for (Accepted& call : caller.waiting) {
      unknown_bytes -= pending.at(call.id).bytes;
      call.owner = owner.value_or(std::string(kUnidentifiedCallOwner));
      if (charge(call.id, call.owner)) accepted.push_back(std::move(call));
    }
    caller.waiting.clear();
    if (!owner || caller.left) {
      callers.erase(it);
      return;
    }
    caller.owner = std::move(*owner);
    std::list<std::string>& mine = ages[caller.owner];
    caller.age = mine.insert(mine.end(), sender);
    if (mine.size() > kMaxKeptCallersPerOwner) forget_caller(callers.find(mine.front()));
  }

  // Before the bus library answers a Peer call itself: while answers charged to
  // no owner cannot leave, the call is dropped unanswered.
  static int on_any_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    Impl& s = *static_cast<Impl*>(userdata);
    if (sd_bus_message_is_method_call(m, kPeer, nullptr) <= 0 || s.answers_leave()) return 0;
    ++s.dropped;
    return 1;
  }

  static int on_message(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Nothing may unwind through sd-bus.
    try {
      return static_cast<Impl*>(userdata)->handle(m);
    } catch (...) {
      sd_bus_reply_method_errorf(m, bus::kErrorFailed, "%s", "the call could not be accepted");
      return 1;
    }
  }

  int handle(sd_bus_message* m) {
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const std::string_view path = str(sd_bus_message_get_path(m));
    const char* iface_c = sd_bus_message_get_interface(m);
    const std::string_view member = str(sd_bus_message_get_member(m));
    const bool is_object = path == bus::kObjectPath;

    if (path.empty()) return error_uncharged(m, bus::kErrorUnknownObject, "Missing object path");
    if (!is_object && !is_parent_node(path))
      return error_uncharged(m, bus::kErrorUnknownObject, "Unknown object '" + std::string(path) + "'");
    if (!iface_c) return error_uncharged(m, bus::kErrorUnknownInterface, "Missing interface");
    const std::string_view iface(iface_c);

    if (is_object && iface == bus::kInterface) {
      const MethodSpec* spec = find_method(member);
      if (!spec) return error_uncharged(m, bus::kErrorUnknownMethod, "Unknown method '" + std::string(member) + "'");
      dispatch(m, *spec);
      return 1;
    }
    if (iface == kIntrospectable) {
      if (member != "Introspect")
        return error_uncharged(m, bus::kErrorUnknownMethod, "Unknown method '" + std::string(member) + "'");
      if (!str(sd_bus_message_get_signature(m, 1)).empty())
        return error_uncharged(m, bus::kErrorInvalidArgs, "Introspect takes no arguments");
      if (sd_bus_message_get_expect_reply(m) == 0) return 1;
      auto doc = introspection_document(path);
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return 1;
      bus::Message owned = bus::Message::adopt(reply);
      if (sd_bus_message_append(reply, "s", doc->c_str()) >= 0)
        send_uncharged(reply, doc->size(), "the introspection reply");
      return 1;
    }
    if (iface == kProperties) return properties(m, member, is_object);
    return error_uncharged(m, bus::kErrorUnknownInterface, "Unknown interface '" + std::string(iface) + "'");
  }

  // The object has no properties; its parent nodes carry only the standard interfaces.
  int properties(sd_bus_message* m, std::string_view member, bool is_object) {
    const std::string_view sig = str(sd_bus_message_get_signature(m, 1));
    auto known = [&](std::string_view name) {
      return name == kPeer || name == kIntrospectable || name == kProperties ||
             (is_object && name == bus::kInterface);
    };
    const char* name = nullptr;
    if (member == "Get" || member == "Set") {
      if (sig != (member == "Get" ? "ss" : "ssv"))
        return error_uncharged(m, bus::kErrorInvalidArgs,
                           "Invalid arguments '" + std::string(sig) + "' to " + std::string(member));
      const char* prop = nullptr;
      if (sd_bus_message_read(m, "ss", &name, &prop) < 0)
        return error_uncharged(m, bus::kErrorInvalidArgs, "failed to read arguments");
      if (!known(name)) return error_uncharged(m, bus::kErrorUnknownInterface, "Unknown interface '" + std::string(name) + "'");
      return error_uncharged(m, bus::kErrorUnknownProperty, "Unknown property '" + std::string(prop) + "'");
    }
    if (member == "GetAll") {
      if (sig != "s") return error_uncharged(m, bus::kErrorInvalidArgs, "Invalid arguments '" + std::string(sig) + "' to GetAll");
      if (sd_bus_message_read(m, "s", &name) < 0)
        return error_uncharged(m, bus::kErrorInvalidArgs, "failed to read arguments");
      if (!known(name)) return error_uncharged(m, bus::kErrorUnknownInterface, "Unknown interface '" + std::string(name) + "'");
      if (sd_bus_message_get_expect_reply(m) == 0) return 1;
      sd_bus_message* reply = nullptr;
      if (sd_bus_message_new_method_return(m, &reply) < 0) return 1;
      bus::Message owned = bus::Message::adopt(reply);
      if (sd_bus_message_open_container(reply, 'a', "{sv}") >= 0 && sd_bus_message_close_container(reply) >= 0)
        send_uncharged(reply, 0, "the GetAll reply");
      return 1;
    }
    return error_uncharged(m, bus::kErrorUnknownMethod, "Unknown method '" + std::string(member) + "'");
  }

  void dispatch(sd_bus_message* m, const MethodSpec& spec) {
    const std::string want = spec.in_signature();
    const std::string_view got = str(sd_bus_message_get_signature(m, 1));
    if (got != want) {
      error_uncharged(m, bus::kErrorInvalidArgs,
                  "Invalid arguments '" + std::string(got) + "' to call " + bus::kInterface + "." +
                      std::string(spec.name) + "(), expecting '" + want + "'.");
      return;
    }
    // Kept or refused here, before the next message is read: a call beyond its
    // owner's bounds is refused and not kept. The first call of a connection
    // asks the bus daemon for its owner (without waiting for the answer); its
    // calls wait until then, however many, and are charged to the owner once it
    // is known (while such calls hold kMaxUnknownOwnerBytes, the bus thread
    // reads no more calls).
    std::string sender(str(sd_bus_message_get_sender(m)));
    auto [known, first] = callers.try_emplace(sender);
    Caller& caller = known->second;
    // An owner at its bound of calls is refused before its call is measured.
    if (auto refusal = caller.owner.empty() ? std::nullopt : held.full(caller.owner)) {
      refuse(m, *refusal);
      return;
    }
    // The body is decoded on the worker, after the caller has been identified and
    // checked: a large argument of a refused caller is never read (its size is,
    // above). The reference to the message in `pending` is kept until the worker
    // has sent the reply, and nothing but the worker touches the message until then.
    const auto received = std::chrono::steady_clock::now();
    const std::uint64_t id = next_id++;
    const std::size_t bytes = call_bytes(m, spec);
    pending.emplace(id, Kept{bus::Message::ref(m), {}, bytes});
    if (!caller.owner.empty() && !charge(id, caller.owner)) return;
    // The call's result, made by the work and sent by the same worker once it
    // counts as available again.
    auto result = std::make_shared<Finished>(Finished{id, std::monostate{}, std::nullopt});
    WorkerPool::Job job{[this, id, result, &spec, m, sender, received] {
                          CallContext ctx{spec, {}, sender, std::nullopt, {}, {}, received};
                          ctx.decode_args = [m, &spec](std::vector<Arg>& args) -> std::optional<std::string> {
                            std::string why;
                            if (read_args(m, spec, args, why)) return std::nullopt;
                            return why;
                          };
                          ctx.reserve = [this, id](std::size_t room) { return give_room(id, room); };
                          result->value = run_call_safely(ctx);
                          result->error_reply = std::move(ctx.error_reply);
                        },
                        [this, result] { finish(std::move(*result)); }};
    Accepted call{id, &spec, caller.owner, std::move(sender), std::move(job)};
    if (!caller.owner.empty()) {
      accepted.push_back(std::move(call));
      return;
    }
    caller.waiting.push_back(std::move(call));
    unknown_bytes += bytes;
    if (first) ask_owner(known->first);
  }

  // On the bus thread, without bus_mu: hands the accepted calls to the workers,
  // in the order they came. A call no thread can take is refused.
  void hand_to_workers(std::vector<Accepted>& calls) {
    bool left_over = false;
    for (Accepted& call : calls) {
      if (pool->submit(call.owner, call.sender, std::move(call.job))) continue;
      log::write_syslog(4, std::string(call.spec->snake_name) + ": no thread for the call");
      std::lock_guard lock(bus_mu);
      answer(Finished{call.id, refusal_value(*call.spec, "internal error"), std::nullopt});
      settle();
      left_over = (sd_bus_get_events(conn().get()) & POLLOUT) != 0;
    }
    calls.clear();
    // The loop chose what to wait for before these replies: one the socket did
    // not take whole is written once it looks again.
    if (left_over) wake();
  }

  // Guarded by bus_mu: answers a call with its reply value, or with its error
  // reply. The reply is charged to the call's owner in place of what the call
  // held, from now until it has left the daemon; a reply larger than that which
  // the owner's bounds have no room for is not sent, and the call is answered
  // with the refusal. A call that asked for no reply is let go of now. The reply
  // value goes with `f` as soon as it is copied into the reply.
  void answer(Finished f) {
    auto it = pending.find(f.id);
    if (it == pending.end()) return;
    Kept kept = std::move(it->second);
    pending.erase(it);
    sd_bus_message* call = kept.message.get();
    sd_bus_message* reply = nullptr;
    int r = 0;
    auto error = [&](const std::string& name, const std::string& text) {
      const sd_bus_error e = {name.c_str(), text.c_str(), 0};
      r = sd_bus_message_new_method_error(call, &reply, &e);
    };
    if (sd_bus_message_get_expect_reply(call) == 0) {
      // the caller asked for none
    } else if (f.error_reply) {
      error(f.error_reply->name, f.error_reply->text);
    } else {
      const std::size_t bytes = reply_body_size(f.value) + kReplyOverhead;
      auto refusal = bytes > kept.bytes ? held.grow(kept.owner, kept.bytes, bytes - kept.bytes) : std::nullopt;
      if (refusal) {
        note_refusal(*refusal);
        error(bus::kErrorLimitsExceeded, *refusal);
      } else {
        kept.bytes = std::max(kept.bytes, bytes);
        r = sd_bus_message_new_method_return(call, &reply);
        if (r >= 0 && (r = append_reply(reply, f.value)) < 0) {
          sd_bus_message_unref(reply);
          reply = nullptr;
          error(bus::kErrorFailed, std::string("failed to build the reply: ") + std::strerror(-r));
        }
      }
    }
    if (r < 0) check_sent(r, "a reply");
    if (reply != nullptr) {
      bus::Message owned = bus::Message::adopt(reply);
      r = sd_bus_send(nullptr, reply, nullptr);
      check_sent(r, "a reply");
      if (r >= 0) {
        sent.push_back(Sent{kept.owner, kept.bytes});
        return;
      }
    }
    if (held.give_back(kept.owner, kept.bytes)) give_back_due = true;
  }

  // On the worker: queues the call's answer, and sends every queued answer when
  // it is this worker's turn.
  void finish(Finished&& f) {
    if (!outbox.put(std::move(f))) return;
    std::vector<Finished> batch;
    bool left_over = false;
    while (outbox.take(batch)) {
      std::lock_guard lock(bus_mu);
      for (Finished& each : batch) answer(std::move(each));
      settle();
      // A reply the socket did not take whole waits for the bus thread to write
      // it; memory due to be given back, for it to give back.
      left_over = (sd_bus_get_events(conn().get()) & POLLOUT) != 0 || give_back_due;
    }
    if (left_over) wake();
  }
};

BusService::BusService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BusService::~BusService() = default;

Result<std::unique_ptr<BusService>> BusService::start(const std::string& address) {
  auto impl = std::make_unique<Impl>();
  // Neither connection takes descriptors: the bus daemon passes none to it, so
  // no client can make the bus thread close a file of its choosing (whose
  // close may never return) as it drops a message.
  auto conn = bus::Connection::connect(address, bus::Descriptors::Refused);
  if (!conn) return bus::to_error(conn.error());
  impl->own.emplace(std::move(*conn));
  auto asker = bus::Connection::connect(address, bus::Descriptors::Refused);
  if (!asker) return bus::to_error(asker.error());
  impl->asker.emplace(std::move(*asker));
  impl->event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->event_fd < 0) return Error::os(errno);
  int r = sd_bus_add_fallback(impl->conn().get(), &impl->slot, "/", &Impl::on_message, impl.get());
  if (r < 0) return Error::os(-r).context("failed to publish the service object");
  r = sd_bus_add_filter(impl->conn().get(), &impl->filter_slot, &Impl::on_any_message, impl.get());
  if (r < 0) return Error::os(-r).context("failed to publish the service object");
  // Only the bus daemon sends this signal (its name is not one a client can take).
  r = sd_bus_add_match(impl->conn().get(), &impl->owners_slot,
                       "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                       "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                       &Impl::on_name_owner_changed, impl.get());
  if (r < 0) return Error::os(-r).context("failed to watch connections leaving the bus");
  if (auto followed = follow_connections(address); !followed)
    return std::move(followed).error().context("failed to follow the connections on the bus");
  impl->watch_end_fd = connection_watch_end_fd();
  impl->pool = std::make_unique<WorkerPool>(WorkerPool::Limits{.threads = kMaxCallThreads,
                                                                .per_owner = kMaxCallsPerUser,
                                                                .per_key = kMaxCallsPerSender,
                                                                .root = root_call_owner()});
  // Waited for while a daemon that has just stopped still owns it (see
  // take_name). Whatever reaches the connection meanwhile is read as the
  // serving loop reads it: under bus_mu.
  std::lock_guard lock(impl->bus_mu);
  auto named = impl->conn().take_name(bus::kServiceName, bus::kNameHandOverLimit);
  if (!named) return bus::to_error(named.error());
  return std::unique_ptr<BusService>(new BusService(std::move(impl)));
}

void BusService::stop() {
  impl_->stopping = true;
  impl_->wake();
}

namespace {

// Messages the bus thread dispatches before it lets go of bus_mu for a moment:
// the replies of the workers wait for bus_mu, and the calls it has accepted are
// handed to them only then, also while a flood keeps the socket full.
constexpr int kMessagesPerPass = 64;

// Whether the bus thread reads calls, given the bytes of the calls whose owner
// is not known yet.
bool reads_calls(std::size_t unknown_bytes) { return unknown_bytes < kMaxUnknownOwnerBytes; }

// Guarded by bus_mu: dispatches what has come in on `b` (kMessagesPerPass
// messages at most, none while `unknown_bytes` are at their bound) and on
// `asker` (kMessagesPerPass messages at most, whatever else anybody sends it):
// on `asker` once, and before each message of `b` while questions are out there
// (so that no caller's calls wait for their owner behind the others'); a
// negative error number once a connection is gone.
int process_all(sd_bus* b, sd_bus* asker, const std::size_t& questions, const std::size_t& unknown_bytes) {
  int asked = 0;
  for (int n = 0; n < kMessagesPerPass; ++n) {
    bool answered = false;
    if (n == 0 || questions > 0) {
      int r = 0;
      while (asked < kMessagesPerPass && (r = sd_bus_process(asker, nullptr)) > 0) {
        answered = true;
        ++asked;
      }
      if (r < 0) return r;
      if (asked == kMessagesPerPass) return 1;
    }
    if (!reads_calls(unknown_bytes)) {
      if (!answered) return 0;
      continue;
    }
    const int r = sd_bus_process(b, nullptr);
    if (r <= 0 && (r < 0 || !answered)) return r;
  }
  return 1;  // more may have come: the loop's poll does not wait (sd-bus's timeout is then 0, or the socket readable)
}

// The connection is gone: the bus daemon hung up (for instance after a message
// it refused) or stopped. Nothing more can be served; the supervisor restarts
// the service.
Error lost_bus(int r) {
  log::write_syslog(4, std::string("lost the connection to the system bus: ") + std::strerror(-r));
  return Error::os(-r).context("lost the connection to the system bus");
}

// Guarded by bus_mu: whether the bus daemon still answers on `b` (its GetId).
// When it has stopped, the connection watch's connection and this one end
// together, in either order; this round trip tells the two cases apart.
bool bus_answers(sd_bus* b) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetId", &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return r >= 0;
}

}  // namespace

Result<void> BusService::serve(int stop_signals) {
  Impl& s = *impl_;
  sd_bus* b = s.conn().get();
  sd_bus* asker = s.asking();
  std::vector<Impl::Accepted> accepted;
  while (!s.stopping) {
    pollfd fds[5];
    int timeout_ms = -1;
    bool give_back = false;
    {
      std::lock_guard lock(s.bus_mu);
      const int processed = process_all(b, asker, s.questions, s.unknown_bytes);
      if (processed < 0) return lost_bus(processed);
      s.settle();
      // While calls whose owner is not known yet are at their bound, the
      // service's connection is left until the answers have come.
      const bool reading = reads_calls(s.unknown_bytes);
      fds[0] = {s.event_fd, POLLIN, 0};
      fds[1] = {reading ? sd_bus_get_fd(b) : -1, static_cast<short>(sd_bus_get_events(b)), 0};
      fds[2] = {s.watch_end_fd, POLLIN, 0};  // a negative descriptor is left out
      fds[3] = {stop_signals, POLLIN, 0};
      fds[4] = {sd_bus_get_fd(asker), static_cast<short>(sd_bus_get_events(asker)), 0};
      timeout_ms = processed > 0 ? 0 : reading ? bus::poll_timeout_ms(b) : -1;
      if (const int asked = bus::poll_timeout_ms(asker); asked >= 0)
        timeout_ms = timeout_ms < 0 ? asked : std::min(timeout_ms, asked);
      accepted.swap(s.accepted);
      if (s.give_back_due) {
        const auto now = std::chrono::steady_clock::now();
        const auto next = s.given_back ? *s.given_back + kGiveBackInterval : now;
        give_back = next <= now;
        if (give_back) {
          s.give_back_due = false;
          s.given_back = now;
        } else {
          const int wait_ms = static_cast<int>(
              std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
          timeout_ms = timeout_ms < 0 ? wait_ms : std::min(timeout_ms, wait_ms);
        }
      }
    }
    s.hand_to_workers(accepted);
    // The calls of a burst have let go of their memory: what the heap holds free
    // goes back to the system (once per burst, at most once per
    // kGiveBackInterval; the threads' heaps are locked one after another meanwhile).
    if (give_back) ::malloc_trim(0);
    int n = ::poll(fds, 5, timeout_ms);
    if (n < 0 && errno != EINTR) {
      const int err = errno;
      log::write_syslog(4, std::string("failed to wait for the system bus: ") + std::strerror(err));
      return Error::os(err).context("failed to wait for the system bus");
    }
    if (n > 0 && (fds[3].revents & POLLIN)) return ok();
    if (n > 0 && (fds[2].revents & POLLIN)) {
      // Without the watch no program grant can be judged, and every later one
      // would be refused: the service ends, as on a lost bus connection, and
      // the supervisor restarts it. The watch has logged why.
      std::lock_guard lock(s.bus_mu);
      if (!bus_answers(b))
        if (const int r = process_all(b, asker, s.questions, s.unknown_bytes); r < 0) return lost_bus(r);
      log::write_syslog(4, "the connection watch ended: the service stops");
      return Error::message(connection_watch_end().value_or("the connection watch ended"))
          .context("lost the connection watch");
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      // Nonblocking: EAGAIN only means another read emptied it first.
      if (::read(s.event_fd, &count, sizeof count) < 0 && errno != EAGAIN && errno != EINTR)
        log::write_syslog(4, std::string("failed to read the wake-up counter: ") + std::strerror(errno));
    }
  }
  return ok();
}

namespace {

Error run_server() {
  // A block of kOwnPagesFrom bytes or more gets pages of its own, handed back to
  // the system as soon as it is freed, and a heap's free top goes back beyond
  // the same size: the large calls and replies of a burst (a scene read for a
  // reply, say), made on any thread, leave no memory behind them. Left at the
  // commands' 8 MiB (main), such blocks stay free in the threads' heaps,
  // scattered among blocks in use, beyond the memory the callers' bounds
  // allow. Fresh pages cost a fault each on first touch: a flood of large
  // calls costs the bus thread that much more (see the README).
  constexpr int kOwnPagesFrom = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kOwnPagesFrom);
  ::mallopt(M_TRIM_THRESHOLD, kOwnPagesFrom);
  refresh_sm_flag();
  const std::string address = bus::system_bus_address();
  if (auto valid = bus::validate_address(address); !valid)
    return bus::to_error(valid.error()).context("failed to connect to system bus");
  if (sd_bus_service_name_is_valid(bus::kServiceName) <= 0)
    return Error::message("invalid bus name").context("failed to set name");
  if (sd_bus_object_path_is_valid(bus::kObjectPath) <= 0)
    return Error::message("invalid object path").context("failed to serve");
  // A stop (SIGTERM, as a service manager sends it, or SIGINT) is read by the
  // serving loop: blocked here, before any thread starts, so that every thread
  // inherits it blocked.
  sigset_t stops;
  ::sigemptyset(&stops);
  ::sigaddset(&stops, SIGTERM);
  ::sigaddset(&stops, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  fs::UniqueFd stop_signals(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop_signals) return Error::os(errno).context("failed to set up the stop signals");
  auto service = BusService::start(address);
  if (!service) {
    shut_own_connections();
    return std::move(service).error().context("failed to build");
  }
  auto served = (*service)->serve(stop_signals.get());
  // Whatever a thread of this process still waits on, its connections and
  // names go now, before the service waits for the calls under way.
  shut_own_connections();
  if (!served) return std::move(served).error();
  signalfd_siginfo stop{};
  if (::read(stop_signals.get(), &stop, sizeof stop) == static_cast<ssize_t>(sizeof stop)) {
    // The signal again, with its default action, waiting for no thread (the
    // process itself ends once every thread of it has).
    const int signal = static_cast<int>(stop.ssi_signo);
    ::signal(signal, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
  }
  return Error::message("the bus service stopped");
}

}  // namespace

Error run_service() { return run_server().context("failed to run dbus server"); }

}  // namespace pexar::daemon
