#include "pexar/bustest/bus_counter.hpp"

#include <chrono>
#include <stdexcept>
#include <string_view>

#include <pexar/bus/bus.hpp>

#include "pexar/bustest/private_bus.hpp"

namespace pexar::bustest {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

constexpr std::string_view kDriver = "org.freedesktop.DBus";
constexpr std::string_view kMarkPrefix = "org.pexar.bench.mark";

std::string_view text(const char* s) { return s ? std::string_view(s) : std::string_view(); }

bool asks_who(std::string_view member) {
  return member == "GetConnectionUnixProcessID" || member == "GetConnectionUnixUser" ||
         member == "GetConnectionCredentials";
}

}  // namespace

BusCounter::BusCounter(const std::string& address, std::string daemon_name)
    : address_(address), daemon_name_(std::move(daemon_name)) {
  if (sd_bus_new(&monitor_) < 0 || sd_bus_set_address(monitor_, address.c_str()) < 0 ||
      sd_bus_set_bus_client(monitor_, 1) < 0 || sd_bus_set_monitor(monitor_, 1) < 0 || sd_bus_start(monitor_) < 0) {
    sd_bus_flush_close_unref(monitor_);
    fail("cannot connect the bus monitor");
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rules = nullptr;
  const bool monitoring =
      sd_bus_message_new_method_call(monitor_, &rules, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor") >= 0 &&
      sd_bus_message_append(rules, "asu", 0, 0u) >= 0 && sd_bus_call(monitor_, rules, static_cast<std::uint64_t>(kCallLimit.count()), &error, nullptr) >= 0;
  const std::string why = error.message ? error.message : "no answer";
  sd_bus_message_unref(rules);
  sd_bus_error_free(&error);
  if (!monitoring) {
    sd_bus_flush_close_unref(monitor_);
    fail("cannot become a bus monitor: " + why);
  }
  thread_ = std::thread([this] { run(); });
}

BusCounter::~BusCounter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  thread_.join();
  sd_bus_flush_close_unref(monitor_);
}

void BusCounter::run() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    sd_bus_message* m = nullptr;
    const int r = sd_bus_process(monitor_, &m);
    if (r < 0) {
      std::lock_guard lock(mutex_);
      lost_ = true;
      seen_.notify_all();
      return;
    }
    if (m) {
      take(m);
      sd_bus_message_unref(m);
      continue;
    }
    if (r == 0) sd_bus_wait(monitor_, 100'000);
  }
}

void BusCounter::take(sd_bus_message* m) {
  uint8_t type = 0;
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return;
  const std::string_view member = text(sd_bus_message_get_member(m));
  const std::string_view sender = text(sd_bus_message_get_sender(m));
  const std::string_view destination = text(sd_bus_message_get_destination(m));
  if (member == "NameHasOwner") {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) >= 0 && text(name).substr(0, kMarkPrefix.size()) == kMarkPrefix) {
      std::lock_guard lock(mutex_);
      ++marks_seen_;
      seen_.notify_all();
      return;
    }
  }
  if (member == "Hello" || sender.empty()) return;  // the sender's first call tells its side

  std::lock_guard lock(mutex_);
  Side& side = sides_[std::string(sender)];
  if (side == Side::Unknown || side == Side::Other) {
    if (sender == daemon_name_ || (destination == kDriver && asks_who(member))) side = Side::Daemon;
    else if (destination == bus::kServiceName || destination == daemon_name_) side = Side::Client;
    else side = Side::Other;
    if (side == Side::Client) ++traffic_.client_connections;
    if (side == Side::Daemon) ++traffic_.daemon_connections;
  }
  if (side == Side::Client) ++traffic_.client_calls;
  if (side == Side::Daemon) ++traffic_.daemon_calls;
}

BusTraffic BusCounter::settle() {
  // A call made after everything else has gone through the bus; once the
  // monitor sees it, it has seen what came before.
  long mark = 0;
  {
    std::lock_guard lock(mutex_);
    mark = ++marks_sent_;
  }
  auto conn = bus::Connection::connect(address_);
  if (!conn) fail("cannot connect to the bus: " + conn.error().to_string());
  const bus::CallTarget driver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
  auto r = bus::call_method<bool>(*conn, driver, "NameHasOwner", kCallLimit,
                                  std::string(kMarkPrefix) + std::to_string(mark));
  if (!r) fail("the bus does not answer: " + r.error().to_string());
  std::unique_lock lock(mutex_);
  if (!seen_.wait_for(lock, kCallLimit, [&] { return marks_seen_ >= mark || lost_; }) || lost_)
    fail(lost_ ? "the bus monitor lost the bus" : "the bus monitor sees nothing");
  return traffic_;
}

}  // namespace pexar::bustest
