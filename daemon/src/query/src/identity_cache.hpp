// What the daemon keeps of each connection that has called: who opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <pexar/proc/identity.hpp>

#include "by_name_in_order.hpp"

namespace pexar::daemon {

// What stays true of a connection for its whole life: the process and user that
// opened it. Learnt at the first call of a connection and kept until the bus
// daemon announces that the connection is gone, so that later calls on it are
// identified without asking the bus daemon again. A unique name is never given
// twice by one bus daemon; the bus id tells bus daemons apart. The process is kept
// as its open /proc directory: once that process has ended the directory reads
// nothing, even when its pid has been given to another.
//
// Also kept: the socket through which the process was last seen holding a bus
// connection of its own, so that a later call confirms that one socket instead of
// looking through all the process's descriptors.
struct HeldBusSocket {
  int descriptor = -1;      // the process's descriptor, close-on-exec
  std::uint64_t inode = 0;  // of that socket
  std::uint64_t peer = 0;   // the bus daemon's socket it is connected to
};

struct KnownConnection {
  std::string bus_id;
  std::uint32_t pid = 0;
  std::uint32_t uid = 0;
  std::shared_ptr<const proc::ProcessDir> process;
  std::optional<HeldBusSocket> held;
};

// Connections whose process and user are kept at once (see KnownConnections).
inline constexpr std::size_t kMaxKnownConnections = 256;

class KnownConnections {
 public:
  std::optional<KnownConnection> find(const std::string& name, const std::string& bus_id) {
    std::lock_guard lock(mu_);
    KnownConnection* known = known_.find(name);
    if (!known) return std::nullopt;
    if (known->bus_id != bus_id) {
      known_.erase(name);
      return std::nullopt;
    }
    return *known;
  }

  // Beyond the bound the longest known go first; they are asked about again
  // should they call once more.
  void add(const std::string& name, KnownConnection known) {
    std::lock_guard lock(mu_);
    known_.emplace(name, std::move(known), [](const KnownConnection&) {});
  }

  void remember_held(const std::string& name, const HeldBusSocket& held) {
    std::lock_guard lock(mu_);
    if (KnownConnection* known = known_.find(name)) known->held = held;
  }

  void forget(const std::string& name) {
    std::lock_guard lock(mu_);
    known_.erase(name);
  }

  std::size_t size() {
    std::lock_guard lock(mu_);
    return known_.size();
  }

 private:
  std::mutex mu_;
  ByNameInOrder<KnownConnection> known_{kMaxKnownConnections};
};

// The connections kept, shared by every thread of the process.
KnownConnections& known_connections();

}  // namespace pexar::daemon
