/*
 * Connects to the bus at the given address, publishes its object at bus::kObjectPath, takes
 * bus::kServiceName and then runs a thread that processes the connection. Every incoming method
 * call is recorded in calls_ with a reference to its message, then answered by the handler
 * scripted for its member, or with an unknown-method error. mutex_ guards the scripts and the
 * record. bus_lock_ is held whenever the loop works on the connection, and a Received takes it too
 * when it drops the last reference to a message.
 */
#include "fake_service.hpp"

#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <utility>

namespace pexar::client::testing {

// The deleter frees the message under the shared lock, and it holds that lock's shared_ptr, so the
// mutex outlives a FakeService that is destroyed before the test drops its copies.
FakeService::Received::Received(bus::Message message, std::shared_ptr<std::mutex> lock)
    : message_(new bus::Message(std::move(message)), [lock = std::move(lock)](bus::Message* m) {
        std::lock_guard hold(*lock);
        delete m;
      }) {}

FakeService::FakeService(const std::string& address) {
  if (sd_bus_new(&bus_) < 0) throw std::runtime_error("sd_bus_new failed");
  if (sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
      sd_bus_start(bus_) < 0)
    throw std::runtime_error("the fake service cannot connect to the test bus");
  // The object and the name are set up before the thread starts, so nothing else touches the
  // connection yet.
  if (sd_bus_add_object(bus_, &slot_, bus::kObjectPath, &FakeService::dispatch, this) < 0)
    throw std::runtime_error("the fake service cannot publish its object");
  if (sd_bus_request_name(bus_, bus::kServiceName, 0) < 0)
    throw std::runtime_error("the fake service cannot take its name");
  thread_ = std::thread([this] { loop(); });
}

FakeService::~FakeService() {
  stop_ = true;
  thread_.join();
  // Taken after the join so that the slot and the connection are released while no test thread is
  // dropping a message reference.
  std::lock_guard hold(*bus_lock_);
  sd_bus_slot_unref(slot_);
  sd_bus_flush_close_unref(bus_);
}

void FakeService::on(const std::string& member, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[member] = std::move(handler);
}

void FakeService::reset() {
  std::vector<Call> dropped;
  {
    std::lock_guard lock(mutex_);
    handlers_.clear();
    // The calls are moved out and destroyed only after mutex_ is released. Their deleters take
    // bus_lock_, and dispatch holds bus_lock_ while it takes mutex_, so the opposite order would
    // deadlock.
    dropped.swap(calls_);
  }
}

std::vector<FakeService::Call> FakeService::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int FakeService::dispatch(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<FakeService*>(userdata);
  // Zero leaves anything that is not a method call to sd-bus's other handling.
  if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
  bus::Message msg = bus::Message::ref(m);
  Handler handler;
  {
    std::lock_guard lock(self->mutex_);
    self->calls_.push_back({std::string(msg.member()), std::string(msg.signature()),
                            std::string(msg.sender()), Received(msg, self->bus_lock_)});
    auto it = self->handlers_.find(std::string(msg.member()));
    // Copied out so that the handler runs after mutex_ is released.
    if (it != self->handlers_.end()) handler = it->second;
  }
  if (handler) {
    handler(m);
  } else {
    sd_bus_reply_method_errorf(m, bus::kErrorUnknownMethod, "no method %s", sd_bus_message_get_member(m));
  }
  return 1;
}

void FakeService::loop() {
  while (!stop_) {
    pollfd p{};
    {
      std::lock_guard hold(*bus_lock_);
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      // A positive result means more work may be pending, so the loop processes again before
      // polling.
      if (r > 0) continue;
      p.fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      if (p.fd < 0 || events < 0) return;
      p.events = static_cast<short>(events);
    }
    // Waits outside the lock, and at most 20 ms so that a stop is seen.
    poll(&p, 1, 20);
  }
}

FakeService::Handler reply_i(std::int32_t v) {
  return [v](sd_bus_message* m) { sd_bus_reply_method_return(m, "i", v); };
}
FakeService::Handler reply_u(std::uint32_t v) {
  return [v](sd_bus_message* m) { sd_bus_reply_method_return(m, "u", v); };
}
FakeService::Handler reply_b(bool v) {
  // Cast because the "b" vararg is read as an int.
  return [v](sd_bus_message* m) { sd_bus_reply_method_return(m, "b", static_cast<int>(v)); };
}
FakeService::Handler reply_s(std::string v) {
  return [v = std::move(v)](sd_bus_message* m) { sd_bus_reply_method_return(m, "s", v.c_str()); };
}
namespace {
// A reply whose body is the one value `v`, written by the bus layer's own encoder.
template <class T>
FakeService::Handler reply_value(T v) {
  return [v = std::move(v)](sd_bus_message* m) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return;
    bus::Message r = bus::Message::adopt(reply);
    // The reply is sent only when the value encodes; otherwise the caller gets no reply.
    if (r.append(v)) sd_bus_send(nullptr, reply, nullptr);
  };
}
}  // namespace

FakeService::Handler reply_ay(bus::Bytes v) { return reply_value(std::move(v)); }
FakeService::Handler reply_entries(std::vector<bus::FileEntry> v) { return reply_value(std::move(v)); }
FakeService::Handler reply_empty() {
  return [](sd_bus_message* m) { sd_bus_reply_method_return(m, ""); };
}
FakeService::Handler reply_error(std::string name, std::string message) {
  return [name = std::move(name), message = std::move(message)](sd_bus_message* m) {
    sd_bus_reply_method_errorf(m, name.c_str(), "%s", message.c_str());
  };
}
FakeService::Handler reply_none() {
  return [](sd_bus_message*) {};
}

}  // namespace pexar::client::testing
