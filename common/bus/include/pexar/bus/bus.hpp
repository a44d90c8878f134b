// Thin RAII wrapper over sd-bus: connections, messages, typed arguments and a
// one-shot client call. One connection is used by one thread at a time.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <pexar/error/error.hpp>
#include <pexar/error/expected.hpp>
#include "pexar/bus/interface.hpp"
#include "pexar/bus/payloads.hpp"

namespace pexar::bus {

inline constexpr const char* kServiceName = "com.vardo.PexarScene";
inline constexpr const char* kObjectPath = "/com/vardo/PexarScene";
inline constexpr const char* kInterface = "com.vardo.PexarScene";
inline constexpr const char* kDefaultSystemBusAddress = "unix:path=/var/run/dbus/system_bus_socket";

// Standard error names used by this system.
inline constexpr const char* kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kErrorUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr const char* kErrorUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kErrorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kErrorFailed = "org.freedesktop.DBus.Error.Failed";
// A call or a reply beyond the bounds of what its caller may hold in the service.
inline constexpr const char* kErrorLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";
// A reply whose body is not of the expected type (raised locally by the client).
inline constexpr const char* kErrorUnexpectedReply = "com.vardo.PexarScene.Error.UnexpectedReply";

// An error of the bus layer: an error reply (D-Bus error name and message) or a
// local failure (`errnum` set, `name` possibly empty).
struct Error {
  std::string name;
  std::string message;
  int errnum = 0;

  static Error from_errno(int errnum, std::string_view what);
  static Error from_sd_bus(const sd_bus_error* e, int r, std::string_view what);
  // "<name>: <message>", or the message alone for a local failure without a name.
  std::string to_string() const;
};

template <class T>
using Result = pexar::Expected<T, Error>;

// The bus error as a foreign layer of the project's error value.
pexar::Error to_error(const Error& e);

// The address a system-bus client connects to: DBUS_SYSTEM_BUS_ADDRESS when set,
// otherwise the standard system bus socket. A process started with privileges
// its starter lacks (setuid, file capabilities) ignores the variable, as sd-bus does.
std::string system_bus_address();

// How long a loop that waits for connection `b` in poll() may wait, in
// milliseconds: until the connection's next timeout (a call's), or -1 (none).
int poll_timeout_ms(sd_bus* b);

// Leaves `slot`, that of an asynchronous call just made, to its connection, which
// keeps it until the answer has been handled (or the connection is gone) and then
// deletes `userdata`, the call's.
template <class T>
void leave_to_connection(sd_bus_slot* slot, std::unique_ptr<T> userdata) {
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<T*>(p); });
  userdata.release();
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

// Syntax check of a D-Bus server address ("transport:key=value,...;..."); the
// error text says what is wrong.
Result<void> validate_address(std::string_view address);

class Message {
 public:
  Message() = default;
  // Takes over one reference.
  static Message adopt(sd_bus_message* m) { return Message(m); }
  // Adds a reference.
  static Message ref(sd_bus_message* m);

  Message(const Message& o);
  Message& operator=(const Message& o);
  Message(Message&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
  Message& operator=(Message&& o) noexcept;
  ~Message();

  sd_bus_message* get() const { return m_; }
  explicit operator bool() const { return m_ != nullptr; }

  // Header fields; empty when absent.
  std::string_view member() const;
  std::string_view interface() const;
  std::string_view path() const;
  std::string_view sender() const;
  // The signature of the whole body.
  std::string_view signature() const;

  // Appends values in order (see BusType below for the supported types).
  template <class... Args>
  Result<void> append(const Args&... args);

  // Reads the whole body as exactly these types; a body of any other signature
  // is refused without reading.
  template <class... Ts>
  Result<std::tuple<Ts...>> read_all();

  // One value of the interface's types, appended / read by its D-Bus type;
  // read_value reads the whole body, which must be of exactly that type ("" for
  // an empty body). A byte array is read in place, as HeldBytes that keep this
  // message alive.
  Result<void> append_value(const Value& v);
  Result<Value> read_value(std::string_view type);

  Result<void> rewind();

 private:
  explicit Message(sd_bus_message* m) : m_(m) {}
  sd_bus_message* m_ = nullptr;
};

// Bus-type traits: signature text, append and read for one C++ type.
template <class T>
struct BusType;

#define PEXAR_BUS_DECLARE_TYPE(T, SIG)                  \
  template <>                                           \
  struct BusType<T> {                                   \
    static constexpr std::string_view signature = SIG;  \
    static int append(sd_bus_message* m, const T& v);   \
    static int read(sd_bus_message* m, T& v);           \
  }

PEXAR_BUS_DECLARE_TYPE(std::string, "s");
PEXAR_BUS_DECLARE_TYPE(Bytes, "ay");
PEXAR_BUS_DECLARE_TYPE(std::vector<std::string>, "as");
PEXAR_BUS_DECLARE_TYPE(bool, "b");
PEXAR_BUS_DECLARE_TYPE(std::int32_t, "i");
PEXAR_BUS_DECLARE_TYPE(std::uint32_t, "u");
PEXAR_BUS_DECLARE_TYPE(std::vector<FileEntry>, "a(ssiii)");
// Read: a view into the message, valid while the message lives (no owner set).
PEXAR_BUS_DECLARE_TYPE(HeldBytes, "ay");
#undef PEXAR_BUS_DECLARE_TYPE

// Append-only views.
template <>
struct BusType<std::string_view> {
  static constexpr std::string_view signature = "s";
  static int append(sd_bus_message* m, std::string_view v);
};
template <>
struct BusType<ByteView> {
  static constexpr std::string_view signature = "ay";
  static int append(sd_bus_message* m, ByteView v);
};
template <>
struct BusType<const char*> {
  static constexpr std::string_view signature = "s";
  static int append(sd_bus_message* m, const char* v) { return BusType<std::string_view>::append(m, v); }
};
template <std::size_t N>
struct BusType<char[N]> {
  static constexpr std::string_view signature = "s";
  static int append(sd_bus_message* m, const char (&v)[N]) {
    return BusType<std::string_view>::append(m, std::string_view(v));
  }
};

// The concatenated signature of a list of types.
template <class... Ts>
std::string signature_of() {
  std::string s;
  (s.append(BusType<Ts>::signature), ...);
  return s;
}

// Whether a connection takes file descriptors that messages carry. A connection
// that refuses them tells the bus daemon so as it authenticates, and the bus
// daemon then refuses every message carrying one that is sent to it: nobody can
// put a descriptor into its process over the bus.
enum class Descriptors { Accepted, Refused };

class Connection {
 public:
  Connection() = default;
  // A fresh client connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured).
  static Result<Connection> open_system(Descriptors descriptors = Descriptors::Accepted);
  // A fresh bus-client connection to the given address.
  static Result<Connection> connect(const std::string& address, Descriptors descriptors = Descriptors::Accepted);
  // Takes over a bus object the caller has set up (and its one reference).
  static Connection adopt(sd_bus* bus) { return Connection(bus); }

  Connection(Connection&& o) noexcept : bus_(o.bus_) { o.bus_ = nullptr; }
  Connection& operator=(Connection&& o) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // flushes and closes

  sd_bus* get() const { return bus_; }
  explicit operator bool() const { return bus_ != nullptr; }
  std::string unique_name() const;

  Result<Message> new_method_call(const char* destination, const char* path, const char* interface,
                                  const char* member);
  // Sends `call` and waits up to `timeout` for its reply; an error reply becomes an Error.
  Result<Message> call(const Message& call, std::chrono::microseconds timeout);
  Result<void> request_name(const char* name, std::uint64_t flags = 0);
  // Takes `name`, which nobody is to share: an error when a process that goes
  // on owns it. A process that is going away (told to stop, ending or ended)
  // may still own it until the bus daemon has read its connection's end, which
  // a busy bus daemon does only after the messages that connection sent
  // before: meanwhile this connection waits in the name's queue, processing
  // what comes in, and the name comes to it as soon as the bus daemon has
  // dropped that connection; an error when it has not within `limit`.
  Result<void> take_name(const char* name, std::chrono::microseconds limit);

 private:
  explicit Connection(sd_bus* b) : bus_(b) {}
  sd_bus* bus_ = nullptr;
};

// Where a client call goes.
struct CallTarget {
  const char* destination = kServiceName;
  const char* path = kObjectPath;
  const char* interface = kInterface;
};

// The bus daemon itself.
inline constexpr CallTarget kBusDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};

inline constexpr std::chrono::microseconds kDefaultCallTimeout = std::chrono::seconds(25);
// How long a starting service waits for a name that a process going away still
// owns (see Connection::take_name): far beyond the time a bus
// daemon flooded by other users' connections takes to drop such a connection
// (half a second measured), and short of a service manager's start timeout; a
// service that fails then is started anew by its manager.
inline constexpr std::chrono::microseconds kNameHandOverLimit = std::chrono::seconds(20);

// Calls `member` on an open connection and reads the reply as `Reply` (`void`
// for a reply without a body). A reply of any other signature is an Error named
// kErrorUnexpectedReply.
template <class Reply, class... Args>
Result<Reply> call_method(Connection& conn, const CallTarget& target, const char* member,
                          std::chrono::microseconds timeout, const Args&... args);

// The client call of this system: opens a fresh system-bus connection, calls one
// method with a timeout, reads the reply and closes the connection on every path.
template <class Reply, class... Args>
Result<Reply> call_once(const CallTarget& target, const char* member, std::chrono::microseconds timeout,
                        const Args&... args) {
  auto conn = Connection::open_system();
  if (!conn) return pexar::unexpected(std::move(conn).error());
  return call_method<Reply>(*conn, target, member, timeout, args...);
}

// ---- template definitions ----

namespace detail {
Error append_error(int r, std::string_view sig);
Error read_error(int r, std::string_view sig);
Error signature_mismatch(std::string_view got, std::string_view want);
}  // namespace detail

template <class... Args>
Result<void> Message::append(const Args&... args) {
  int r = 0;
  std::string_view failed;
  [[maybe_unused]] auto one = [&](const auto& v) {
    if (r < 0) return;
    using T = std::remove_cvref_t<decltype(v)>;
    r = BusType<T>::append(m_, v);
    if (r < 0) failed = BusType<T>::signature;
  };
  (one(args), ...);
  if (r < 0) return pexar::unexpected(detail::append_error(r, failed));
  return {};
}

template <class... Ts>
Result<std::tuple<Ts...>> Message::read_all() {
  const std::string want = signature_of<Ts...>();
  if (signature() != want) return pexar::unexpected(detail::signature_mismatch(signature(), want));
  std::tuple<Ts...> out;
  int r = 0;
  std::string_view failed;
  std::apply(
      [&](auto&... v) {
        auto one = [&](auto& x) {
          if (r < 0) return;
          using T = std::remove_cvref_t<decltype(x)>;
          r = BusType<T>::read(m_, x);
          if (r < 0) failed = BusType<T>::signature;
        };
        (one(v), ...);
      },
      out);
  if (r < 0) return pexar::unexpected(detail::read_error(r, failed));
  return out;
}

template <class Reply, class... Args>
Result<Reply> call_method(Connection& conn, const CallTarget& target, const char* member,
                          std::chrono::microseconds timeout, const Args&... args) {
  auto msg = conn.new_method_call(target.destination, target.path, target.interface, member);
  if (!msg) return pexar::unexpected(std::move(msg).error());
  auto appended = msg->append(args...);
  if (!appended) return pexar::unexpected(std::move(appended).error());
  auto reply = conn.call(*msg, timeout);
  if (!reply) return pexar::unexpected(std::move(reply).error());
  if constexpr (std::is_void_v<Reply>) {
    if (!reply->signature().empty())
      return pexar::unexpected(detail::signature_mismatch(reply->signature(), ""));
    return {};
  } else if constexpr (std::is_same_v<Reply, HeldBytes>) {
    // Read in place; the view keeps the reply alive.
    auto value = reply->read_value(BusType<HeldBytes>::signature);
    if (!value) return pexar::unexpected(std::move(value).error());
    return std::get<HeldBytes>(std::move(*value));
  } else {
    auto values = reply->template read_all<Reply>();
    if (!values) return pexar::unexpected(std::move(values).error());
    return std::get<0>(std::move(*values));
  }
}

}  // namespace pexar::bus
