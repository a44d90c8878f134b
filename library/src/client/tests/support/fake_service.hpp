// A small stand-in for the daemon on a private bus: owns com.vardo.PexarScene,
// answers each method as the test scripts it (any body, an error reply, or no
// reply at all) and keeps every call it received, so that a test can look at
// what the client put on the bus.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <pexar/bus/bus.hpp>

namespace pexar::client::testing {

class FakeService {
 public:
  // Answers the call: sends a reply on `call`, or nothing.
  using Handler = std::function<void(sd_bus_message* call)>;

  // A call as received. sd-bus counts references without atomics, and every
  // reference to a message is one to the fake's connection too, which the
  // fake's thread takes and drops as it works: a test thread may read a
  // received message, but its last reference is dropped under the lock the
  // fake's thread holds while it works on the connection. Copies share one
  // reference.
  class Received {
   public:
    Received() = default;
    Received(bus::Message message, std::shared_ptr<std::mutex> lock);
    bus::Result<void> rewind() { return message_->rewind(); }
    template <class... Ts>
    bus::Result<std::tuple<Ts...>> read_all() {
      return message_->template read_all<Ts...>();
    }

   private:
    std::shared_ptr<bus::Message> message_ = std::make_shared<bus::Message>();  // empty: reads fail
  };

  struct Call {
    std::string member;
    std::string signature;
    std::string sender;
    Received message;  // rewound, ready to read
  };

  explicit FakeService(const std::string& address);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Scripts the answer to a method; a method without a script gets
  // org.freedesktop.DBus.Error.UnknownMethod.
  void on(const std::string& member, Handler handler);
  void reset();  // forgets scripts and calls
  std::vector<Call> calls();

 private:
  static int dispatch(sd_bus_message* m, void* self, sd_bus_error* error);
  void loop();

  // Held by the fake's thread whenever it works on the connection.
  std::shared_ptr<std::mutex> bus_lock_ = std::make_shared<std::mutex>();
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::vector<Call> calls_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Ready-made answers.
FakeService::Handler reply_i(std::int32_t v);
FakeService::Handler reply_u(std::uint32_t v);
FakeService::Handler reply_b(bool v);
FakeService::Handler reply_s(std::string v);
FakeService::Handler reply_ay(bus::Bytes v);
FakeService::Handler reply_entries(std::vector<bus::FileEntry> v);
FakeService::Handler reply_empty();
FakeService::Handler reply_error(std::string name, std::string message);
FakeService::Handler reply_none();  // never answers

}  // namespace pexar::client::testing
