// What the daemon follows of every connection on the bus: when it joined, why it
// was refused, and which process the bus daemon recorded as its opener.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

#include "bus_driver.hpp"
#include "by_name_in_order.hpp"

namespace pexar::daemon {

// Now, in the clock ticks since boot in which the kernel gives a process's start
// time (both count the time spent suspended).
std::uint64_t boot_ticks_now();

// Connections noted on the bus (or refused) at once at most: far above the bus
// daemon's own limits (the system bus takes 2,048 connections, 256 per user), so
// that no connection still on the bus is forgotten.
inline constexpr std::size_t kMaxConnectionsOnBus = 65536;

// What is known of each connection on the bus apart from its identity, for its
// whole life on the bus (unlike KnownConnections, which keeps a bounded number
// of identities): when it joined, and why it was refused, once it was.
class ConnectionsOnBus {
 public:
  void appeared(const std::string& name, std::uint64_t ticks) {
    std::lock_guard lock(mu_);
    entry(name).appeared = ticks;
  }

  void watched(std::uint64_t ticks) {
    std::lock_guard lock(mu_);
    watched_ = ticks;
  }

  // Whether connection `name` was noted as it joined.
  bool noted(const std::string& name) {
    std::lock_guard lock(mu_);
    const Entry* e = on_bus_.find(name);
    return e && e->appeared;
  }

  // The latest start time a process behind connection `name` may have: when the
  // connection joined, or, for one not noted, when the watch began (this process's
  // own start when it never did), or when the newest of those dropped for room
  // joined (every connection not noted joined before).
  std::uint64_t latest_start(const std::string& name) {
    std::lock_guard lock(mu_);
    if (const Entry* e = on_bus_.find(name); e && e->appeared) return *e->appeared;
    if (!watched_) {
      auto self = proc::ProcessDir::self();
      watched_ = self ? self->start_time() : 0;
    }
    return std::max(*watched_, dropped_);
  }

  // Why connection `name` of the bus daemon `bus_id` was refused, if it was. A new
  // bus daemon gives the names again: what was kept under another goes.
  std::optional<std::string> refusal(const std::string& name, const std::string& bus_id) {
    std::lock_guard lock(mu_);
    if (bus_id_ != bus_id) {
      if (!bus_id_.empty()) on_bus_.clear();
      bus_id_ = bus_id;
    }
    const Entry* e = on_bus_.find(name);
    if (!e || e->refusal.empty()) return std::nullopt;
    return e->refusal;
  }

  void refuse(const std::string& name, const std::string& why) {
    std::lock_guard lock(mu_);
    entry(name).refusal = why;
  }

  void forget(const std::string& name) {
    std::lock_guard lock(mu_);
    on_bus_.erase(name);
  }

 private:
  struct Entry {
    std::optional<std::uint64_t> appeared;
    std::string refusal;
  };

  Entry& entry(const std::string& name) {
    return on_bus_.emplace(name, Entry{}, [this](const Entry& dropped) {
      if (dropped.appeared) dropped_ = std::max(dropped_, *dropped.appeared);
    });
  }

  std::mutex mu_;
  std::string bus_id_;
  ByNameInOrder<Entry> on_bus_{kMaxConnectionsOnBus};
  std::optional<std::uint64_t> watched_;
  std::uint64_t dropped_ = 0;
};

// Shared by every thread of the process.
ConnectionsOnBus& connections_on_bus();

// The process the bus daemon recorded for each connection on the bus (asked by
// the connection watch's thread as each joins, see note_pid_question), and from that
// the number of connections it attributes to each process. Every question is
// numbered; a check waits until every question sent before it has its answer.
class ConnectionPids {
 public:
  std::optional<std::uint64_t> question(const std::string& name) {
    std::lock_guard lock(mu_);
    if (by_name_.count(name) > 0) return std::nullopt;
    const std::uint64_t number = ++sent_;
    by_name_.emplace(name, Entry{number, PidAnswer::Kind::Unknown, 0, true});
    unanswered_.insert(number);
    return number;
  }

  void answer(std::uint64_t number, const std::string& name, const PidAnswer& answer) {
    {
      std::lock_guard lock(mu_);
      unanswered_.erase(number);
      auto it = by_name_.find(name);
      // A connection that left meanwhile was forgotten already.
      if (it != by_name_.end() && it->second.question == number && it->second.asking) settle(it, answer);
    }
    answered_.notify_all();
  }

  void followed() {
    std::lock_guard lock(mu_);
    followed_ = true;
  }

  bool is_followed() {
    std::lock_guard lock(mu_);
    return followed_;
  }

  void left(const std::string& name) {
    std::lock_guard lock(mu_);
    if (auto it = by_name_.find(name); it != by_name_.end()) erase(it);
  }

  // The process the bus daemon named for connection `name` when it joined,
  // waiting (at most `limit`) for an answer still to come; nothing when it was
  // never asked, named none, or gave no answer in time.
  std::optional<std::uint32_t> pid_of(const std::string& name, std::chrono::microseconds limit) {
    std::unique_lock lock(mu_);
    const auto answered = [&] {
      auto it = by_name_.find(name);
      return it == by_name_.end() || !it->second.asking;
    };
    if (!answered_.wait_for(lock, limit, answered)) return std::nullopt;
    auto it = by_name_.find(name);
    if (it == by_name_.end() || it->second.kind != PidAnswer::Kind::Pid) return std::nullopt;
    return it->second.pid;
  }

  // The number of connections the bus daemon attributes to process `pid`, once
  // every question sent so far has its answer (waiting until this thread's
  // CheckDeadline at most). A connection whose question failed for a reason
  // other than its departure is asked about once more here, on this thread's
  // own connection.
  Result<std::size_t> attributed_to(std::uint32_t pid) {
    std::unique_lock lock(mu_);
    if (!followed_) return Error::message("the connections on the bus are not followed");
    const std::uint64_t sent = sent_;
    const bool all_in = answered_.wait_until(lock, CheckDeadline::get(),
                                             [&] { return unanswered_.empty() || *unanswered_.begin() > sent; });
    if (!all_in)
      return CheckDeadline::ran_out("before the bus daemon said which processes opened the connections on the bus");
    // Only the connections whose question failed: a check never looks through
    // every connection on the bus.
    const std::vector<std::string> unknown(unknown_.begin(), unknown_.end());
    lock.unlock();
    for (const std::string& name : unknown) {
      auto asked = ask_process_id(name);
      PidAnswer again{PidAnswer::Kind::Pid, asked ? *asked : 0};
      if (!asked) {
        if (asked.error().long_form().find("NameHasNoOwner") == std::string::npos)
          return std::move(asked).error().context("failed to ask which process opened connection " + name);
        again.kind = PidAnswer::Kind::Gone;
      }
      std::lock_guard relock(mu_);
      auto it = by_name_.find(name);
      if (it != by_name_.end() && !it->second.asking && it->second.kind == PidAnswer::Kind::Unknown) settle(it, again);
    }
    lock.lock();
    auto it = by_pid_.find(pid);
    return it == by_pid_.end() ? 0 : it->second;
  }

 private:
  struct Entry {
    std::uint64_t question = 0;
    PidAnswer::Kind kind = PidAnswer::Kind::Unknown;
    std::uint32_t pid = 0;
    bool asking = true;  // no answer yet
  };

  using ByName = std::unordered_map<std::string, Entry>;

  // Records the answer about connection `it` (a Gone answer erases it instead).
  void settle(ByName::iterator it, const PidAnswer& answer) {
    if (answer.kind == PidAnswer::Kind::Gone) return erase(it);
    Entry& e = it->second;
    e.asking = false;
    e.kind = answer.kind;
    e.pid = answer.pid;
    if (e.kind == PidAnswer::Kind::Pid) {
      ++by_pid_[e.pid];
      unknown_.erase(it->first);
    } else {
      unknown_.insert(it->first);
    }
  }

  void erase(ByName::iterator it) {
    unknown_.erase(it->first);
    const Entry& e = it->second;
    if (!e.asking && e.kind == PidAnswer::Kind::Pid) {
      auto counted = by_pid_.find(e.pid);
      if (counted != by_pid_.end() && --counted->second == 0) by_pid_.erase(counted);
    }
    by_name_.erase(it);
  }

  std::mutex mu_;
  std::condition_variable answered_;
  bool followed_ = false;
  std::uint64_t sent_ = 0;
  std::set<std::uint64_t> unanswered_;
  ByName by_name_;
  std::unordered_map<std::uint32_t, std::size_t> by_pid_;
  std::unordered_set<std::string> unknown_;  // answered, but with no process id
};

// Shared by every thread of the process.
ConnectionPids& connection_pids();

}  // namespace pexar::daemon
