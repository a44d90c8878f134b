// The daemon's service on the system bus: com.vardo.PexarScene at
// /com/vardo/PexarScene.
//
// The entry point is pexar::daemon::run_service() (<pexar/daemon/service.hpp>):
// after the entry has recorded the system namespaces it refreshes the sm-enabled
// flag, connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket), publishes the object, takes the well-known name and serves for as long
// as the process lives. It returns when a start step fails, with
// "failed to run dbus server" over that step's context: "failed to connect to
// system bus" (an address that does not parse) or "failed to build" (connecting,
// registering or taking the name failed); or when the bus connection is lost
// ("lost the connection to the system bus") or the connection watch has ended
// ("lost the connection watch"), so that the process exits with a failure
// status and systemd (Restart=on-failure) starts it again.
#pragma once

#include <memory>
#include <string>

#include <pexar/error/error.hpp>

namespace pexar::daemon {

// The service loop on one connection: the bus is used by the thread that runs
// serve(); every call runs on a worker thread and hands its reply back.
class BusService {
 public:
  // Connects to `address`, publishes the object and takes the well-known name.
  static Result<std::unique_ptr<BusService>> start(const std::string& address);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Serves until stop() is called, or descriptor `stop_signals` (a signalfd;
  // -1: none) has a signal to read (success). When the connection is lost, or
  // the connection watch (follow_connections) ends, it logs that at level 4 and
  // fails at once, without reconnecting: the process then ends with a failure
  // status and its supervisor starts it afresh.
  Result<void> serve(int stop_signals = -1);
  // May be called from any thread.
  void stop();

  struct Impl;

 private:
  explicit BusService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexar::daemon
