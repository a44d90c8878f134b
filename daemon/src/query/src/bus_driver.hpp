// Questions to the bus daemon about other connections, asked on a connection of
// the asking thread's own: never the one a call arrived on. The drain thread
// (driver_drain.hpp) reads that connection while the thread does not use it,
// and each question is sent without waiting, its answer awaited while what
// else comes is read and dropped one message at a time: whatever others send
// the connection neither waits at the bus daemon ahead of an answer for long
// nor stays in this process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <pexar/bus/bus.hpp>
#include <pexar/error/error.hpp>
#include <pexar/fs/file.hpp>

namespace pexar::daemon {

using bus::kBusDriver;

// This thread's connection to the bus daemon, when it has one: only for reading
// its socket's identity (sd_bus_get_fd). Every other use of it goes through the
// functions below, which take it from the drain thread for the use.
bus::Connection* thread_driver();

// Reads what has come in on the thread's connection (the bus daemon's
// NameAcquired, say), a batch at most (the drain thread reads the rest); drops
// the connection when the bus daemon has closed it. Whether the connection is
// still open.
bool drain_driver();

// The bus daemon's identity for the thread's connection (its server id, new for
// every start of the bus daemon); opens the connection when there is none.
Result<std::string> driver_bus_id();

// One round trip to the bus daemon on the thread's connection: the bus daemon,
// which serves its clients on one thread, has finished whatever it was doing
// when this was asked (an accept() under way, say) by the time it answers.
Result<void> driver_round_trip();

// Which process opened connection `name`, as the bus daemon recorded it.
Result<std::uint32_t> ask_process_id(const std::string& name);

// What the bus daemon recorded for a connection when it joined: its process id
// and user id. (A process handle, the "ProcessFD" credential, is handed out only
// to a connection that takes descriptors, which the daemon's do not.)
struct Credentials {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> uid;
};

// The process id and user id of a connection, in one question.
Result<Credentials> ask_credentials(const std::string& name);

// What an answer to GetConnectionCredentials says.
Result<Credentials> read_credentials(sd_bus_message* reply);

}  // namespace pexar::daemon
