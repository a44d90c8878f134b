/*
 * Wraps sd-bus for the rest of the program: errors from errno or sd-bus become one Error type, bus
 * addresses are checked for shape, and Message is a reference-counted handle whose typed appends
 * and reads go through the BusType specializations. read_value checks a body's signature and then
 * reads it as one interface Value. Connection opens system or custom-address clients, makes
 * blocking calls and claims names. Reads advance the message's cursor, so a body read twice needs
 * rewind in between. take_name relies on its NameAcquired filter being installed before the name
 * request, and pumps the connection itself while it waits for the name.
 */
#include "pexar/bus/bus.hpp"

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <pexar/proc/identity.hpp>

namespace pexar::bus {

// name stays empty, so to_string of such an error yields just "what: strerror text", e.g. "failed
// to set bus address: Invalid argument".
Error Error::from_errno(int errnum, std::string_view what) {
  Error e;
  e.errnum = errnum;
  e.message = std::string(what) + ": " + std::strerror(errnum);
  return e;
}

// When sd-bus filled in the error, its name and message win and `what` is dropped; otherwise the
// errno comes from -r, and EIO stands in when r is not negative.
Error Error::from_sd_bus(const sd_bus_error* err, int r, std::string_view what) {
  if (err && sd_bus_error_is_set(err)) {
    Error e;
    e.name = err->name;
    e.message = err->message ? err->message : "";
    e.errnum = r < 0 ? -r : 0;
    return e;
  }
  return from_errno(r < 0 ? -r : EIO, what);
}

// Joins both parts when both are set, e.g. name "org.x.Failed" and message "boom" give
// "org.x.Failed: boom"; with either one empty, the other is returned alone.
std::string Error::to_string() const {
  if (name.empty()) return message;
  if (message.empty()) return name;
  return name + ": " + message;
}

pexar::Error to_error(const Error& e) { return pexar::Error::foreign(e.to_string()); }

// Converts sd-bus's next deadline, an absolute CLOCK_MONOTONIC time in microseconds, into a poll()
// timeout; -1 (wait without limit) on failure or when there is no deadline (UINT64_MAX).
int poll_timeout_ms(sd_bus* b) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(b, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_us =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  // Rounds up so poll never wakes before the deadline: 1500 µs left gives (1500 + 999) / 1000 = 2
  // ms; a passed deadline gives 0.
  return until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
}

std::string system_bus_address() {
  // secure_getenv returns null in setuid or setgid processes, so those always fall back to the
  // default address.
  const char* env = ::secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
  return env ? std::string(env) : std::string(kDefaultSystemBusAddress);
}

// Checks only the shape: ';'-separated entries, each with a nonempty transport before ':', then
// ','-separated pairs each with a nonempty key before '='. Values are not checked.
// "unix:path=/x;;tcp:host=h" passes; "path=/x" fails for its missing ':'; "unix:=x" fails for the
// empty key.
Result<void> validate_address(std::string_view address) {
  if (address.empty()) return pexar::unexpected(Error{"", "empty bus address", EINVAL});
  bool any = false;
  while (!address.empty()) {
    auto semi = address.find(';');
    std::string_view entry = address.substr(0, semi);
    address = semi == std::string_view::npos ? std::string_view() : address.substr(semi + 1);
    if (entry.empty()) continue;
    any = true;
    auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return pexar::unexpected(Error{"", "address '" + std::string(entry) + "' names no transport (missing ':')", EINVAL});
    std::string_view params = entry.substr(colon + 1);
    while (!params.empty()) {
      auto comma = params.find(',');
      std::string_view kv = params.substr(0, comma);
      params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
      auto eq = kv.find('=');
      if (eq == std::string_view::npos || eq == 0)
        return pexar::unexpected(Error{"", "address '" + std::string(entry) + "' has a malformed key=value pair", EINVAL});
    }
  }
  // Reached for input made only of separators, such as ";;".
  if (!any) return pexar::unexpected(Error{"", "empty bus address", EINVAL});
  return {};
}

// ---- Message ----

Message Message::ref(sd_bus_message* m) { return Message(sd_bus_message_ref(m)); }

// Copies share the one sd-bus message; each copy holds its own reference, released by its
// destructor.
Message::Message(const Message& o) : m_(o.m_ ? sd_bus_message_ref(o.m_) : nullptr) {}

Message& Message::operator=(const Message& o) {
  if (this != &o) {
    // The new reference is taken before the old one is dropped.
    sd_bus_message* n = o.m_ ? sd_bus_message_ref(o.m_) : nullptr;
    if (m_) sd_bus_message_unref(m_);
    m_ = n;
  }
  return *this;
}

// Leaves `o` empty so its destructor releases nothing.
Message& Message::operator=(Message&& o) noexcept {
  if (this != &o) {
    if (m_) sd_bus_message_unref(m_);
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

Message::~Message() {
  if (m_) sd_bus_message_unref(m_);
}

namespace {
// sd-bus getters return null for an absent header field; that becomes an empty view. The views
// point into the message and stay valid only while it is held.
std::string_view or_empty(const char* s) { return s ? std::string_view(s) : std::string_view(); }
}  // namespace

std::string_view Message::member() const { return or_empty(sd_bus_message_get_member(m_)); }
std::string_view Message::interface() const { return or_empty(sd_bus_message_get_interface(m_)); }
std::string_view Message::path() const { return or_empty(sd_bus_message_get_path(m_)); }
std::string_view Message::sender() const { return or_empty(sd_bus_message_get_sender(m_)); }
// With complete=1 this is the whole body signature, whatever the read position.
std::string_view Message::signature() const { return or_empty(sd_bus_message_get_signature(m_, 1)); }

Result<void> Message::rewind() {
  // Back to the start of the body, so read_all or read_value can read it again.
  int r = sd_bus_message_rewind(m_, 1);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to rewind message"));
  return {};
}

namespace detail {
Error append_error(int r, std::string_view sig) {
  return Error::from_errno(-r, "failed to append argument of type '" + std::string(sig) + "'");
}
Error read_error(int r, std::string_view sig) {
  return Error::from_errno(-r, "failed to read argument of type '" + std::string(sig) + "'");
}
// Carries kErrorUnexpectedReply as its name and errnum 0.
Error signature_mismatch(std::string_view got, std::string_view want) {
  return Error{kErrorUnexpectedReply,
               "unexpected body signature '" + std::string(got) + "', expected '" + std::string(want) + "'", 0};
}
}  // namespace detail

// ---- BusType ----

int BusType<std::string>::append(sd_bus_message* m, const std::string& v) {
  // Goes through the string_view path so the NUL check applies to owned strings too.
  return BusType<std::string_view>::append(m, v);
}
int BusType<std::string>::read(sd_bus_message* m, std::string& v) {
  const char* s = nullptr;
  int r = sd_bus_message_read_basic(m, 's', &s);
  if (r > 0) v = s;
  // sd-bus returns 0 when no element is left; that becomes -ENXIO so a missing argument reads as
  // an error.
  return r == 0 ? -ENXIO : r;
}

int BusType<std::string_view>::append(sd_bus_message* m, std::string_view v) {
  // D-Bus strings carry no NUL byte; one inside the view is refused.
  if (v.find('\0') != std::string_view::npos) return -EINVAL;
  // The copy gives sd-bus a NUL-terminated string, which a view need not be.
  std::string copy(v);
  return sd_bus_message_append_basic(m, 's', copy.c_str());
}

int BusType<Bytes>::append(sd_bus_message* m, const Bytes& v) { return BusType<ByteView>::append(m, v); }
// Copies out of the held view, which points into the message's buffer.
int BusType<Bytes>::read(sd_bus_message* m, Bytes& v) {
  HeldBytes held;
  int r = BusType<HeldBytes>::read(m, held);
  if (r > 0) v.assign(held.begin(), held.end());
  return r;
}

int BusType<HeldBytes>::append(sd_bus_message* m, const HeldBytes& v) { return BusType<ByteView>::append(m, v.view); }
int BusType<HeldBytes>::read(sd_bus_message* m, HeldBytes& v) {
  const void* p = nullptr;
  size_t n = 0;
  int r = sd_bus_message_read_array(m, 'y', &p, &n);
  if (r <= 0) return r == 0 ? -ENXIO : r;
  // The view points into the message with no owner; it is valid only while the message lives.
  // read_value attaches an owner for "ay" bodies.
  v = HeldBytes{ByteView(static_cast<const std::uint8_t*>(p), n), nullptr};
  return 1;
}

int BusType<ByteView>::append(sd_bus_message* m, ByteView v) {
  static const std::uint8_t empty = 0;
  // A zero-length array is appended from a one-byte dummy, so sd-bus never gets a null data
  // pointer.
  return sd_bus_message_append_array(m, 'y', v.empty() ? &empty : v.data(), v.size());
}

int BusType<std::vector<std::string>>::append(sd_bus_message* m, const std::vector<std::string>& v) {
  int r = sd_bus_message_open_container(m, 'a', "s");
  if (r < 0) return r;
  for (const auto& s : v) {
    r = BusType<std::string_view>::append(m, s);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}
int BusType<std::vector<std::string>>::read(sd_bus_message* m, std::vector<std::string>& v) {
  // An empty array gives an empty vector; the vector is cleared first, so earlier contents never
  // mix in.
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r <= 0) return r == 0 ? -ENXIO : r;
  v.clear();
  for (;;) {
    const char* s = nullptr;
    r = sd_bus_message_read_basic(m, 's', &s);
    if (r < 0) return r;
    if (r == 0) break;
    v.emplace_back(s);
  }
  return sd_bus_message_exit_container(m);
}

int BusType<bool>::append(sd_bus_message* m, const bool& v) {
  // sd-bus reads and writes booleans as int; they are normalized to 0 or 1, and on read any
  // nonzero is true.
  int b = v ? 1 : 0;
  return sd_bus_message_append_basic(m, 'b', &b);
}
int BusType<bool>::read(sd_bus_message* m, bool& v) {
  int b = 0;
  int r = sd_bus_message_read_basic(m, 'b', &b);
  if (r > 0) v = b != 0;
  return r == 0 ? -ENXIO : r;
}

int BusType<std::int32_t>::append(sd_bus_message* m, const std::int32_t& v) {
  return sd_bus_message_append_basic(m, 'i', &v);
}
int BusType<std::int32_t>::read(sd_bus_message* m, std::int32_t& v) {
  int r = sd_bus_message_read_basic(m, 'i', &v);
  return r == 0 ? -ENXIO : r;
}

int BusType<std::uint32_t>::append(sd_bus_message* m, const std::uint32_t& v) {
  return sd_bus_message_append_basic(m, 'u', &v);
}
int BusType<std::uint32_t>::read(sd_bus_message* m, std::uint32_t& v) {
  int r = sd_bus_message_read_basic(m, 'u', &v);
  return r == 0 ? -ENXIO : r;
}

int BusType<std::vector<FileEntry>>::append(sd_bus_message* m, const std::vector<FileEntry>& v) {
  int r = sd_bus_message_open_container(m, 'a', "(ssiii)");
  if (r < 0) return r;
  for (const auto& e : v) {
    // A NUL inside either string would cut it short through c_str, so such an entry fails the
    // whole append with -EINVAL.
    if (e.fpath.find('\0') != std::string::npos || e.hash.find('\0') != std::string::npos) return -EINVAL;
    r = sd_bus_message_append(m, "(ssiii)", e.fpath.c_str(), e.hash.c_str(), e.dtype, e.ftype, e.status);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}
int BusType<std::vector<FileEntry>>::read(sd_bus_message* m, std::vector<FileEntry>& v) {
  int r = sd_bus_message_enter_container(m, 'a', "(ssiii)");
  if (r <= 0) return r == 0 ? -ENXIO : r;
  v.clear();
  for (;;) {
    const char* fpath = nullptr;
    const char* hash = nullptr;
    FileEntry e;
    // The strings point into the message and are null when r is 0, so they are copied only after r
    // > 0.
    r = sd_bus_message_read(m, "(ssiii)", &fpath, &hash, &e.dtype, &e.ftype, &e.status);
    if (r < 0) return r;
    if (r == 0) break;
    e.fpath = fpath;
    e.hash = hash;
    v.push_back(std::move(e));
  }
  return sd_bus_message_exit_container(m);
}

// ---- values of the interface ----

Result<void> Message::append_value(const Value& value) {
  return std::visit(
      [&](const auto& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        // monostate stands for an empty body (type ""), which appends nothing.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else {
          return append(v);
        }
      },
      value);
}

namespace {

template <class T>
Result<Value> read_one(Message& m) {
  // Reads the body as one T through read_all and wraps the value in a Value.
  auto values = m.read_all<T>();
  if (!values) return pexar::unexpected(std::move(values).error());
  return Value(std::move(std::get<0>(*values)));
}

}  // namespace

Result<Value> Message::read_value(std::string_view type) {
  // The whole body signature must equal `type` before any read; an empty type then yields an empty
  // Value.
  if (signature() != type) return pexar::unexpected(detail::signature_mismatch(signature(), type));
  if (type.empty()) return Value{};
  if (type == "s") return read_one<std::string>(*this);
  if (type == "ay") {
    auto held = read_one<HeldBytes>(*this);
    if (held) {
      // An extra message reference is handed to the HeldBytes as its owner, so the byte view
      // outlives this Message; it is released when the last copy of the HeldBytes dies.
      sd_bus_message* kept = sd_bus_message_ref(m_);
      std::get<HeldBytes>(*held).owner =
          std::shared_ptr<const void>(kept, [](const void* p) { sd_bus_message_unref(static_cast<sd_bus_message*>(const_cast<void*>(p))); });
    }
    return held;
  }
  if (type == "as") return read_one<std::vector<std::string>>(*this);
  if (type == "b") return read_one<bool>(*this);
  if (type == "i") return read_one<std::int32_t>(*this);
  if (type == "u") return read_one<std::uint32_t>(*this);
  if (type == "a(ssiii)") return read_one<std::vector<FileEntry>>(*this);
  // A type outside this list fails even when it matches the body.
  return pexar::unexpected(detail::signature_mismatch(signature(), type));
}

// ---- Connection ----

namespace {

// A new bus-client connection to `address`, started; `what` names the bus in
// the error of a failed start.
Result<Connection> start_client(const std::string& address, Descriptors descriptors, const std::string& what) {
  // Adopted right after allocation so every early return below frees the connection.
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to allocate a bus connection"));
  Connection conn = Connection::adopt(b);
  r = sd_bus_set_address(b, address.c_str());
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to set bus address"));
  r = sd_bus_set_bus_client(b, 1);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to set bus client mode"));
  // Descriptor passing is refused before sd_bus_start, as sd-bus only negotiates it at start.
  if (descriptors == Descriptors::Refused) {
    r = sd_bus_negotiate_fds(b, 0);
    if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to refuse descriptor passing"));
  }
  r = sd_bus_start(b);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to connect to " + what));
  return conn;
}

}  // namespace

Result<Connection> Connection::open_system(Descriptors descriptors) {
  // With descriptors refused, the client is built by hand on system_bus_address(), because
  // sd_bus_open_system returns a connection that has already started.
  if (descriptors == Descriptors::Refused) return start_client(system_bus_address(), descriptors, "the system bus");
  sd_bus* b = nullptr;
  int r = sd_bus_open_system(&b);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to connect to the system bus"));
  return Connection(b);
}

Result<Connection> Connection::connect(const std::string& address, Descriptors descriptors) {
  // The address itself names the bus in a failed start's error.
  return start_client(address, descriptors, address);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    // flush_close_unref sends queued outgoing messages before it closes and drops the connection.
    if (bus_) sd_bus_flush_close_unref(bus_);
    bus_ = o.bus_;
    o.bus_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Empty on failure, or while the bus has not yet given the connection a name.
std::string Connection::unique_name() const {
  const char* name = nullptr;
  if (sd_bus_get_unique_name(bus_, &name) < 0 || !name) return {};
  return name;
}

Result<Message> Connection::new_method_call(const char* destination, const char* path,
                                            const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, destination, path, interface, member);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, "failed to create method call"));
  return Message::adopt(m);
}

// Blocks until the reply or the timeout, given in microseconds; a D-Bus error reply becomes an
// Error with that error's name and message. err is freed on both paths.
Result<Message> Connection::call(const Message& call, std::chrono::microseconds timeout) {
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call(bus_, call.get(), static_cast<std::uint64_t>(timeout.count()), &err, &reply);
  if (r < 0) {
    Error e = Error::from_sd_bus(&err, r, "method call failed");
    sd_bus_error_free(&err);
    return pexar::unexpected(std::move(e));
  }
  sd_bus_error_free(&err);
  return Message::adopt(reply);
}

Result<void> Connection::request_name(const char* name, std::uint64_t flags) {
  // Flags go to sd-bus unchanged; a result of 0 (queued, not owner) also counts as success here,
  // unlike in take_name.
  int r = sd_bus_request_name(bus_, name, flags);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, std::string("failed to request name ") + name));
  return {};
}

namespace {

// The signal mask on the line of /proc/<pid>/status that begins with `field`.
unsigned long long signal_mask(const std::string& status, const char* field) {
  const auto at = status.find(field);
  // `field` carries the leading newline so only a line start matches; an absent field gives 0.
  // strtoull in base 16 skips the tab after the colon.
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
}

// Whether process `pid` is going away: ended; a zombie; on its way out (its
// main thread has PF_EXITING among the kernel's flags, as while the kernel
// closes the files of a process that a signal ended); or told to stop, with
// SIGTERM, SIGINT or SIGKILL waiting for it (a service that reads its stop
// signals itself, as this system's daemon does, gives up its names before it
// takes the signal).
bool going_away(std::uint32_t pid) {
  auto process = proc::ProcessDir::open(static_cast<pid_t>(pid));
  // Only ENOENT or ESRCH count as gone; any other failure to open reports the process as not going
  // away.
  if (!process) return process.error() == pexar::Error::os(ENOENT) || process.error() == pexar::Error::os(ESRCH);
  const auto stat = process->read("stat");
  if (!stat) return !process->alive();
  // rfind, because the command name in parentheses may itself hold ')' and spaces.
  const auto name_end = stat->rfind(')');  // the command name may hold anything
  if (name_end == std::string::npos) return false;
  std::istringstream fields(stat->substr(name_end + 1));
  char state = '?';
  long skipped = 0;  // parent, process group, session, terminal, its group
  unsigned long flags = 0;
  // After ')' come the state, five skipped ids and then the kernel flags; the `fields` check below
  // ignores a line that did not parse this far.
  fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  if (fields && (state == 'Z' || state == 'X' || (flags & kExiting) != 0)) return true;
  const auto status = process->read("status");
  if (!status) return !process->alive();
  // Signal n is bit n-1 of the hex mask: SIGTERM, 15, is 1 << 14.
  constexpr auto bit = [](int signal) { return 1ull << (signal - 1); };
  const unsigned long long stops = bit(SIGTERM) | bit(SIGINT) | bit(SIGKILL);
  // Both the thread's own pending set and the process-wide shared one are checked.
  return ((signal_mask(*status, "\nSigPnd:") | signal_mask(*status, "\nShdPnd:")) & stops) != 0;
}

// The process of the connection that owns `name` now (other than `self`), when
// it is not going away; nothing when no other connection owns it any longer.
Result<std::optional<std::uint32_t>> running_owner(Connection& conn, const char* name, const std::string& self) {
  auto owner = call_method<std::string>(conn, kBusDriver, "GetNameOwner", kDefaultCallTimeout, std::string(name));
  // The owner may leave between these two queries; NameHasNoOwner at either step means no running
  // owner.
  if (!owner && owner.error().name == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::nullopt;
  if (!owner) return pexar::unexpected(std::move(owner).error());
  if (*owner == self) return std::nullopt;
  auto pid = call_method<std::uint32_t>(conn, kBusDriver, "GetConnectionUnixProcessID", kDefaultCallTimeout, *owner);
  if (!pid && pid.error().name == "org.freedesktop.DBus.Error.NameHasNoOwner") return std::nullopt;
  if (!pid) return pexar::unexpected(std::move(pid).error());
  if (going_away(*pid)) return std::nullopt;
  return *pid;
}

// Notes, on a connection waiting in a name's queue, that the bus daemon has
// made it the name's owner.
struct NameHandOver {
  const char* name;
  bool acquired = false;
};

// Returns 0, so every message still goes on to its other handlers.
int on_name_acquired(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto& hand_over = *static_cast<NameHandOver*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  const char* name = nullptr;
  // Only the bus daemon sends as org.freedesktop.DBus.
  if (sd_bus_message_is_signal(m, "org.freedesktop.DBus", "NameAcquired") > 0 && sender &&
      std::strcmp(sender, "org.freedesktop.DBus") == 0 && sd_bus_message_read(m, "s", &name) > 0 &&
      std::strcmp(name, hand_over.name) == 0)
    hand_over.acquired = true;
  return 0;
}

}  // namespace

// Joins the name's queue. A free name returns at once. A running owner makes it leave the queue
// and fail with EEXIST. An owner that is going away makes it wait up to `limit` for the bus
// daemon's NameAcquired, and on timeout it leaves the queue and fails with ETIMEDOUT.
Result<void> Connection::take_name(const char* name, std::chrono::microseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string what = std::string("failed to request name ") + name;
  // hand_over lives on this frame; the slot below is released on every return, so the filter never
  // sees it after it is gone.
  NameHandOver hand_over{name};
  sd_bus_slot* filter = nullptr;
  // Added before the request: a NameAcquired that comes with its answer is kept
  // for the processing below.
  int r = sd_bus_add_filter(bus_, &filter, on_name_acquired, &hand_over);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, what));
  const std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> filtered(filter, sd_bus_slot_unref);
  r = sd_bus_request_name(bus_, name, SD_BUS_NAME_QUEUE);
  if (r < 0) return pexar::unexpected(Error::from_errno(-r, what));
  // r > 0: this connection owns the name now; r == 0 means it was queued.
  if (r > 0) return {};  // it was free
  auto running = running_owner(*this, name, unique_name());
  if (!running || *running) {
    (void)sd_bus_release_name(bus_, name);  // out of the queue
    if (!running) return pexar::unexpected(std::move(running).error());
    return pexar::unexpected(Error{"", what + ": owned by running process " + std::to_string(**running), EEXIST});
  }
  // Dispatches until sd-bus has nothing more to do (r == 0), then waits for the rest of the limit;
  // a wait cut short by EINTR loops again.
  while (!hand_over.acquired) {
    r = sd_bus_process(bus_, nullptr);
    if (r < 0) return pexar::unexpected(Error::from_errno(-r, what));
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // sd_bus_wait takes microseconds, as the duration_cast above makes them.
    r = sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
    if (r < 0 && r != -EINTR) return pexar::unexpected(Error::from_errno(-r, what));
  }
  if (hand_over.acquired) return {};
  (void)sd_bus_release_name(bus_, name);
  return pexar::unexpected(Error{"", what + ": still owned by a connection of a process that is going away after " +
                                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                         " s", ETIMEDOUT});
}

}  // namespace pexar::bus
