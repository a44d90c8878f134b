/*
 * Runs load in forked child processes that drop to uid 1000 and hold a Load (descriptors, socket
 * pairs, bus connections, messages with descriptors in flight, or a stream of calls) on command,
 * and reads the bus daemon's limits and descriptor count around it. UserLoad sends each child one
 * byte, '1' to take hold or '0' to let go, over a command pipe and reads one decimal line back
 * over a report pipe; a line starting with "E " or a child that has ended ends the benchmark with
 * what it said. After watch_bus, hold also waits until the daemon's open descriptors reflect the
 * change. bus_limits reads the daemon's limits and in_flight_connection_count sizes the in-flight
 * load from them.
 */
#include "user_load.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <pexar/bus/bus.hpp>
#include <pexar/bustest/descriptor_passing.hpp>

#include "bench_env.hpp"

namespace pexar::bench {

bool become_user_1000() {
  // Groups are cleared while still root, and the gid is set before the uid, because once the uid
  // is 1000 neither can be changed; setting all three ids leaves none to switch back to.
  return ::setgroups(0, nullptr) == 0 && ::setresgid(1000, 1000, 1000) == 0 && ::setresuid(1000, 1000, 1000) == 0;
}

namespace {

// How long a load process may take to report, and the bus daemon to reach the
// count a load leads to: minutes, for a loaded machine; an ended process is
// noticed at once.
constexpr auto kReportLimit = std::chrono::minutes(5);
// How far short of what a load leads to the bus daemon's count may stay: the
// count before the load may have caught a connection of the daemon's or the
// benchmark's on its way out. A load let go is waited for until the bus daemon
// is back at its count before the load, at most: until then some of uid 1000's
// connections may still count against its limit per user, which the next load
// may fill.
constexpr long kBusSlack = 16;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Closes every descriptor of this process from 3 on but `a` and `b`.
void keep_only(int a, int b) {
  // Orders the two so the ranges between them ascend: with a = 7 and b = 4, descriptors 3, 5 to 6
  // and 8 onward are closed.
  if (a > b) std::swap(a, b);
  const auto close_between = [](int first, int last) {
    // An empty range, as when a is 3 or b is a + 1, is skipped rather than passed to close_range.
    if (first <= last) ::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0);
  };
  close_between(3, a - 1);
  close_between(a + 1, b - 1);
  // b + 1 would overflow at INT32_MAX; ~0u reaches the highest descriptor number.
  if (b < INT32_MAX) ::close_range(static_cast<unsigned>(b) + 1, ~0u, 0);
}

void write_line(int fd, const std::string& text) {
  const std::string line = text + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    // With no channel left to report through, the child exits with a status of its own.
    if (n <= 0) ::_exit(5);
    done += static_cast<std::size_t>(n);
  }
}

// A load process: takes hold ('1') and lets go ('0') on command, answering
// each with what it holds, until its input ends.
[[noreturn]] void serve(int command, int report, rlim_t wanted, const UserLoad::Maker& make, int index) {
  // After fork the child holds every descriptor the parent had, including siblings' command write
  // ends; closing them keeps a sibling from holding a command pipe open past UserLoad's close,
  // which would keep its child from seeing the end of input.
  keep_only(command, report);
  try {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) throw_errno("getrlimit");
    // Soft and hard limits both become the wanted count, capped at the hard limit in force, and
    // are set while still root, before become_user_1000.
    limit.rlim_cur = limit.rlim_max = std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) throw_errno("cannot set the descriptor limit");
    if (!become_user_1000()) throw_errno("cannot become uid 1000");
    // Made after the uid change, so everything the load opens belongs to uid 1000.
    const std::unique_ptr<Load> load = make(index);
    bool held = false;
    for (;;) {
      // The command pipe is always entry 0; a held load appends its own descriptors after it,
      // which is why ready is handed the whole set.
      std::vector<pollfd> fds{{command, POLLIN, 0}};
      if (held) load->wanted(fds);
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        throw_errno("poll");
      }
      if (fds[0].revents != 0) {
        char c = 0;
        if (::read(command, &c, 1) != 1) ::_exit(0);  // the benchmark is done with this process
        long figure = 0;
        // Any byte other than '1' lets go, and a release reports 0.
        if (c == '1')
          figure = load->take();
        else
          load->release();
        held = c == '1';
        write_line(report, std::to_string(figure));
      } else if (held) {
        load->ready(fds);
      }
    }
  } catch (const std::exception& e) {
    // The "E " prefix is how await_report and fail_ended tell a failure from a figure.
    write_line(report, std::string("E ") + e.what());
    ::_exit(1);
  }
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

// Ends the benchmark for a load process that has ended, with what it said last.
[[noreturn]] void fail_ended(pid_t pid, int report, const std::string& said) {
  // Reads the report pipe to its end, which comes once the child has exited, then reaps the child
  // for its status.
  std::string text = said;
  char buf[512];
  ssize_t n;
  while ((n = ::read(report, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only the text after the first "E " becomes the reason; without one the message carries the
  // exit status alone.
  const std::size_t error = text.find("E ");
  fail("a load process of uid 1000 " + exit_text(status) +
       (error != std::string::npos ? ": " + text.substr(error + 2) : std::string()));
}

class Descriptors : public Load {
 public:
  // One /dev/null descriptor is kept to duplicate, so each take adds descriptors without reopening
  // the file.
  Descriptors(int count, bool sockets) : count_(static_cast<std::size_t>(count)), sockets_(sockets) {
    null_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_ < 0) throw_errno("open /dev/null");
  }
  long take() override {
    // Fills only up to count_, so a second take without a release adds nothing; socket pairs come
    // two at a time, so a count of 5 holds 6.
    while (held_.size() < count_) {
      if (sockets_) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw_errno("socketpair");
        held_.insert(held_.end(), {pair[0], pair[1]});
      } else {
        const int fd = ::fcntl(null_, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw_errno("dup");
        held_.push_back(fd);
      }
    }
    return static_cast<long>(held_.size());
  }
  void release() override {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }

 private:
  std::size_t count_;
  bool sockets_;
  int null_ = -1;
  std::vector<int> held_;
};

class BusConnections : public Load {
 public:
  BusConnections(std::string address, int count) : address_(std::move(address)), count_(count) {}
  long take() override {
    while (static_cast<int>(held_.size()) < count_) {
      // Names the failing connection by number, as in "bus connection 3 of 10: ...", since each
      // earlier one already counts against uid 1000 at the daemon.
      const std::string which = "bus connection " + std::to_string(held_.size() + 1) + " of " + std::to_string(count_);
      auto conn = pexar::bus::Connection::connect(address_);
      if (!conn) throw std::runtime_error(which + ": " + conn.error().to_string());
      // Hello's answer: the connection is authenticated and named.
      if (conn->unique_name().empty()) throw std::runtime_error(which + " was given no name");
      held_.push_back(std::move(*conn));
    }
    return static_cast<long>(held_.size());
  }
  void release() override { held_.clear(); }

 private:
  std::string address_;
  int count_;
  std::vector<pexar::bus::Connection> held_;
};

// One D-Bus message, written out little-endian as the wire carries it.
class Marshal {
 public:
  // Pads with zeros to the next multiple of n counted from this buffer's start, which matches the
  // wire offsets because the body is appended at an 8-byte boundary.
  void align(std::size_t n) {
    while (bytes_.size() % n != 0) bytes_.push_back('\0');
  }
  void byte(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    align(4);
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  // A D-Bus string: a 32-bit length, the bytes, and a terminating zero the length does not count.
  void string(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_ += s;
    byte(0);
  }
  void signature(const std::string& s) {
    byte(static_cast<std::uint8_t>(s.size()));
    bytes_ += s;
    byte(0);
  }
  // A header field: its code, its type's signature and its value.
  void field(std::uint8_t code, char type, const std::string& value) {
    // Each header field is a struct aligned to 8 whose value is a variant, written as its
    // one-letter signature followed by the value.
    align(8);
    byte(code);
    signature(std::string(1, type));
    if (type == 'g') signature(value);
    else string(value);
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// The offset of a message's serial number.
constexpr std::size_t kSerialOffset = 8;
// Bytes of filler appended to the body of each message InFlight sends.
constexpr std::size_t kPadding = 16 * 1024;

}  // namespace

// With fds = 2 and padding 16384 the body is two 4-byte descriptor indices, a 4-byte array length
// and 16384 'x's, 16396 bytes in all, and the signature field is "hhay"; the destination field
// routes the signal to one named connection.
std::string signal_with_descriptors(const std::string& destination, int fds, std::size_t padding) {
  Marshal body;
  for (int i = 0; i < fds; ++i) body.u32(static_cast<std::uint32_t>(i));
  body.u32(static_cast<std::uint32_t>(padding));
  body.bytes().append(padding, 'x');

  Marshal m;
  m.byte('l');  // little-endian
  m.byte(4);    // a signal
  m.byte(0);    // no flags
  m.byte(1);    // protocol version
  m.u32(static_cast<std::uint32_t>(body.bytes().size()));
  m.u32(1);  // the serial, set per message
  m.u32(0);  // the header fields' length, set below
  m.field(1, 'o', "/");
  m.field(2, 's', "com.vardo.PexarSceneBench.Load");
  m.field(3, 's', "Descriptors");
  m.field(6, 's', destination);
  m.field(8, 'g', std::string(static_cast<std::size_t>(fds), 'h') + "ay");
  m.align(8);
  m.byte(9);  // the number of descriptors sent with the message
  m.signature("u");
  m.u32(static_cast<std::uint32_t>(fds));
  // The fixed header is 16 bytes, the field array's length sitting at offset 12; it counts the
  // fields written so far, not the padding added after, and is copied in host byte order.
  const auto fields = static_cast<std::uint32_t>(m.bytes().size() - 16);
  std::memcpy(&m.bytes()[12], &fields, 4);
  // The body must start on an 8-byte boundary.
  m.align(8);
  return m.bytes() + body.bytes();
}

// Overwrites the serial in place so one built message can be sent again and again, each with a new
// serial.
void set_message_serial(std::string& message, std::uint32_t serial) {
  std::memcpy(&message[kSerialOffset], &serial, 4);
}

namespace {

class InFlight : public Load {
 public:
  InFlight(std::string address, int count, int fds_per_message)
      : address_(std::move(address)), count_(count), fds_(static_cast<std::size_t>(fds_per_message)) {
    // Every descriptor of a message is this same /dev/null descriptor, repeated fds_per_message
    // times.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) throw_errno("open /dev/null");
    fds_.assign(fds_.size(), null);
  }
  ~InFlight() override { release(); }

  // Opens count_ connections, then has each send to the next one's unique name in a ring: with 3,
  // connection 0 sends to 1, 1 to 2 and 2 to 0.
  long take() override {
    std::vector<std::string> names;
    for (int i = 0; i < count_; ++i) {
      const std::string which = "connection " + std::to_string(i + 1) + " of " + std::to_string(count_);
      sd_bus* bus = nullptr;
      if (::sd_bus_new(&bus) < 0) throw std::runtime_error("sd_bus_new");
      Conn c{bus, -1, {}, 0, 1000};
      // Kept in conns_ before it is started so release, run by the destructor, unrefs it even when
      // a later step throws.
      conns_.push_back(c);
      int r = ::sd_bus_set_address(bus, address_.c_str());
      if (r >= 0) r = ::sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = ::sd_bus_negotiate_fds(bus, 1);
      if (r >= 0) r = ::sd_bus_start(bus);
      const char* name = nullptr;
      if (r >= 0) r = ::sd_bus_get_unique_name(bus, &name);  // waits for Hello's answer
      if (r < 0) throw std::runtime_error(which + ": " + std::strerror(-r));
      if (::sd_bus_can_send(bus, SD_BUS_TYPE_UNIX_FD) <= 0)
        throw std::runtime_error(which + ": the bus daemon takes no descriptors");
      names.emplace_back(name);
      conns_.back().fd = ::sd_bus_get_fd(bus);
      // The kernel's least send buffer: what waits there is in flight at no
      // one's table, and counts against uid 1000's limit of descriptors in flight.
      const int least = 1;
      if (::setsockopt(conns_.back().fd, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) != 0) throw_errno("SO_SNDBUF");
    }
    for (int i = 0; i < count_; ++i)
      conns_[static_cast<std::size_t>(i)].message =
          signal_with_descriptors(names[static_cast<std::size_t>((i + 1) % count_)], static_cast<int>(fds_.size()),
                                  kPadding);
    for (Conn& c : conns_) push(c);
    return count_;
  }
  void release() override {
    for (Conn& c : conns_) ::sd_bus_unref(c.bus);  // closes the connection; nothing of sd-bus's is queued
    conns_.clear();
  }
  // Entry i + 1 of the poll set is conns_[i], the order ready relies on.
  void wanted(std::vector<pollfd>& fds) override {
    for (const Conn& c : conns_) fds.push_back({c.fd, POLLOUT, 0});
  }
  void ready(const std::vector<pollfd>& fds) override {
    // Starts at 1 to skip the command pipe.
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        throw std::runtime_error("the bus daemon closed a connection that sends descriptors");
      if ((fds[i].revents & POLLOUT) != 0) push(conns_[i - 1]);
    }
  }

 private:
  struct Conn {
    sd_bus* bus;
    int fd;
    std::string message;
    std::size_t offset;    // of the message written so far
    std::uint32_t serial;  // the last message's (sd-bus used the first few)
  };

  // Writes messages on `c` until its socket takes no more.
  void push(Conn& c) {
    for (;;) {
      // A new message takes the next serial, so the first one sent carries 1001.
      if (c.offset == 0) set_message_serial(c.message, ++c.serial);
      // The descriptors go with the message's first byte.
      const ssize_t n = pexar::bustest::send_with_descriptors(c.fd, &c.message[c.offset], c.message.size() - c.offset,
                                                              c.offset == 0 ? fds_ : std::vector<int>{},
                                                              MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0) {
        // EAGAIN means the send buffer is full; the rest waits for the next POLLOUT and resumes at
        // c.offset.
        if (errno == EAGAIN || errno == EINTR) return;
        throw_errno("sending descriptors to the bus daemon");
      }
      c.offset += static_cast<std::size_t>(n);
      // A finished message starts over as the same message with the next serial.
      if (c.offset == c.message.size()) c.offset = 0;
    }
  }

  std::string address_;
  int count_;
  std::vector<int> fds_;
  std::vector<Conn> conns_;
};

// Holds sockets_ and runs connections_ threads, each opening a connection, sending calls_each_
// IsSmEnabled calls without waiting, waiting for every answer, dropping the connection and
// starting over until stopped; answered counts the replies of every thread.
class CallFlood : public Load {
 public:
  CallFlood(std::string address, int sockets, int connections, int calls_each, std::atomic<long>* answered)
      : address_(std::move(address)),
        sockets_(sockets, true),
        connections_(connections),
        calls_each_(calls_each),
        answered_(answered) {}
  ~CallFlood() override { stop(); }

  long take() override {
    // The lowest numbers kept free for the bus sockets, as the sockets are made.
    std::vector<int> room;
    for (int i = 0; i < 2 * connections_; ++i) {
      room.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (room.back() < 0) throw_errno("open /dev/null");
    }
    const long held = sockets_.take();
    // Freed only once the held sockets exist, so the threads' bus connections can take these low
    // numbers.
    for (int fd : room) ::close(fd);
    stop_ = false;
    started_ = 0;
    for (int i = 0; i < connections_; ++i) threads_.emplace_back([this] { run(); });
    std::unique_lock lock(mu_);
    // Waits until every thread has had one full round answered or one has failed; if this throws,
    // the threads go on until the destructor's stop.
    if (!cv_.wait_for(lock, kReportLimit, [&] { return started_ == connections_ || !error_.empty(); }))
      throw std::runtime_error("the flood's connections had no answer within 5 minutes");
    if (!error_.empty()) throw std::runtime_error(error_);
    return held;
  }
  void release() override {
    stop();
    sockets_.release();
    std::lock_guard lock(mu_);
    // An error a thread met while the load was held surfaces only here.
    if (!error_.empty()) throw std::runtime_error(error_);
  }

 private:
  // The calls of one connection that wait for their answers.
  struct Pending {
    CallFlood* flood;
    int calls;
  };

  // Runs inside sd_bus_process on the thread that owns the connection; an error reply is recorded
  // as the flood's failure but is still counted off, so the wait loop ends.
  static int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* pending = static_cast<Pending*>(userdata);
    --pending->calls;
    if (::sd_bus_message_is_method_error(reply, nullptr)) {
      const sd_bus_error* e = ::sd_bus_message_get_error(reply);
      pending->flood->failed(std::string("an IsSmEnabled call of the flood failed: ") + (e && e->name ? e->name : "?"));
    } else {
      pending->flood->answered_->fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }

  void failed(const std::string& why) {
    std::lock_guard lock(mu_);
    // Keeps only the first reason and wakes take's wait.
    if (error_.empty()) error_ = why;
    cv_.notify_all();
  }

  // One connection after another, each making its calls and closing once they
  // are answered, until told to stop.
  void run() {
    bool first = true;
    while (!stop_.load()) {
      auto conn = pexar::bus::Connection::connect(address_);
      if (!conn) return failed("a connection of the flood: " + conn.error().to_string());
      const int fd = ::sd_bus_get_fd(conn->get());
      // Clearing FD_CLOEXEC keeps the connection's socket open across an exec.
      if (fd < 0 || ::fcntl(fd, F_SETFD, 0) != 0) return failed("cannot keep a bus socket across an exec");
      // Lives on this thread's stack until every reply has come, since each callback was given its
      // address.
      Pending pending{this, calls_each_};
      for (int i = 0; i < calls_each_; ++i) {
        auto call = conn->new_method_call(pexar::bus::kServiceName, pexar::bus::kObjectPath, pexar::bus::kInterface,
                                          "IsSmEnabled");
        if (!call || !call->append(false)) return failed("cannot make an IsSmEnabled call");
        const auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(kReportLimit).count();
        if (::sd_bus_call_async(conn->get(), nullptr, call->get(), on_reply, &pending,
                                static_cast<std::uint64_t>(timeout)) < 0)
          return failed("cannot send an IsSmEnabled call");
      }
      while (pending.calls > 0) {
        const int r = ::sd_bus_process(conn->get(), nullptr);
        if (r < 0) return failed(std::string("the flood's connection: ") + std::strerror(-r));
        // sd_bus_process returns 0 when nothing was ready, and only then does the thread block;
        // stop_ is checked only between rounds, so stop waits for each thread's outstanding
        // replies.
        if (r == 0 && ::sd_bus_wait(conn->get(), UINT64_MAX) < 0) return failed("the flood's connection failed");
      }
      // Counts each thread's first answered round once, so started_ reaches connections_ when
      // every thread has had one.
      if (first) {
        first = false;
        std::lock_guard lock(mu_);
        ++started_;
        cv_.notify_all();
      }
    }
  }

  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::string address_;
  Descriptors sockets_;
  int connections_, calls_each_;
  std::atomic<long>* answered_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::string error_;
};

}  // namespace

UserLoad::UserLoad(int processes, rlim_t descriptor_limit, const Maker& make) {
  // A command to a process that has ended fails with EPIPE, reported as such,
  // instead of ending the benchmark without a word.
  ::signal(SIGPIPE, SIG_IGN);
  for (int i = 0; i < processes; ++i) {
    int command[2], report[2];
    if (::pipe2(command, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    // serve never returns, so the child does not run on into the parent's loop; its index goes to
    // make, so loads may differ per child.
    if (pid == 0) serve(command[0], report[1], descriptor_limit, make, i);
    ::close(command[0]);
    ::close(report[1]);
    children_.push_back({pid, command[1], report[0]});
  }
}

UserLoad::~UserLoad() {
  for (const Child& c : children_) {
    ::close(c.command);  // the process ends at the end of its input
    ::close(c.report);
    ::waitpid(c.pid, nullptr, 0);
  }
}

void UserLoad::watch_bus(pid_t bus, long descriptors) {
  bus_ = bus;
  bus_added_ = descriptors;
}

// Asking for the state already held returns the last figure without contacting the children. The
// bus baseline is read before any child takes hold, and every command goes out before any report
// is read, so the children work in parallel.
long UserLoad::hold(bool on) {
  if (on == held_) return figure_;
  if (on && bus_ > 0) bus_baseline_ = open_descriptors(bus_);
  const char command = on ? '1' : '0';
  for (const Child& c : children_)
    if (::write(c.command, &command, 1) != 1) fail_ended(c.pid, c.report, "");
  long sum = 0;
  for (const Child& c : children_) sum += await_report(c);
  held_ = on;
  figure_ = on ? sum : 0;
  if (bus_ > 0) await_bus(on);
  return figure_;
}

// Reads a byte at a time so nothing past the newline is taken, polling with a one-second timeout
// so the five-minute limit is checked while the child is silent.
long UserLoad::await_report(const Child& child) const {
  std::string line;
  const auto limit = Clock::now() + kReportLimit;
  while (line.empty() || line.back() != '\n') {
    pollfd p{child.report, POLLIN, 0};
    const int n = ::poll(&p, 1, 1000);
    if (n < 0 && errno != EINTR) fail("poll");
    if (n > 0) {
      char c = 0;
      if (::read(child.report, &c, 1) != 1) fail_ended(child.pid, child.report, line);
      line += c;
    } else if (Clock::now() > limit) {
      fail("a load process of uid 1000 did not report within 5 minutes");
    }
  }
  if (line.rfind("E ", 0) == 0) fail_ended(child.pid, child.report, line);
  return std::stol(line);
}

void UserLoad::check_alive() const {
  for (const Child& c : children_) {
    int status = 0;
    // WNOHANG reaps a child only if it has already exited; the first one found ends the benchmark
    // with what it wrote.
    if (::waitpid(c.pid, &status, WNOHANG) != c.pid) continue;
    std::string said;
    char buf[512];
    ssize_t n;
    while ((n = ::read(c.report, buf, sizeof buf)) > 0) said.append(buf, static_cast<std::size_t>(n));
    const std::size_t error = said.find("E ");
    fail("a load process of uid 1000 " + exit_text(status) +
         (error != std::string::npos ? ": " + said.substr(error + 2) : std::string()));
  }
}

void UserLoad::await_bus(bool on) const {
  // With a baseline of 100 and 500 added, taking hold waits for at least 584 and letting go for at
  // most 100.
  const long target = bus_baseline_ + (on ? bus_added_ - kBusSlack : 0);
  const auto limit = Clock::now() + kReportLimit;
  for (;;) {
    const long n = open_descriptors(bus_);
    if (n < 0) fail("the bus daemon has ended");
    if (on ? n >= target : n <= target) return;
    // A load process that died while waiting ends the wait at once instead of after five minutes.
    check_alive();
    if (Clock::now() > limit)
      fail("the bus daemon holds " + std::to_string(n) + " descriptors after 5 minutes, not " +
           (on ? "at least " : "at most ") + std::to_string(target));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::unique_ptr<Load> held_descriptors(int count) { return std::make_unique<Descriptors>(count, false); }
std::unique_ptr<Load> held_sockets(int count) { return std::make_unique<Descriptors>(count, true); }
std::unique_ptr<Load> bus_connections(const std::string& address, int count) {
  return std::make_unique<BusConnections>(address, count);
}
std::unique_ptr<Load> descriptors_in_flight(const std::string& address, int count, int fds_per_message) {
  return std::make_unique<InFlight>(address, count, fds_per_message);
}
std::unique_ptr<Load> identified_call_flood(const std::string& address, int sockets, int connections, int calls_each,
                                            std::atomic<long>* answered) {
  return std::make_unique<CallFlood>(address, sockets, connections, calls_each, answered);
}

BusLimits bus_limits(const std::string& config_path, pid_t bus) {
  std::ifstream in(config_path);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) fail("cannot read " + config_path);
  // Comments are stripped first so a commented-out limit is not read; a name given twice keeps its
  // last value, which overwrites the map entry.
  const std::string config = std::regex_replace(text.str(), std::regex(R"(<!--[\s\S]*?-->)"), "");
  std::map<std::string, long> set;
  const std::regex limit(R"re(<limit\s+name="([a-z_]+)"\s*>\s*(\d+)\s*</limit>)re");
  for (auto it = std::sregex_iterator(config.begin(), config.end(), limit); it != std::sregex_iterator(); ++it)
    set[(*it)[1]] = std::stol((*it)[2]);
  BusLimits l;
  // dbus-daemon's built-in limits, which the stock system bus's configuration keeps.
  const std::pair<const char*, long BusLimits::*> names[] = {
      {"max_completed_connections", &BusLimits::connections},
      {"max_connections_per_user", &BusLimits::connections_per_user},
      {"max_message_unix_fds", &BusLimits::message_fds},
      {"max_incoming_unix_fds", &BusLimits::incoming_fds},
      {"max_outgoing_unix_fds", &BusLimits::outgoing_fds}};
  const long built_in[] = {2048, 256, 16, 64, 64};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto found = set.find(names[i].first);
    // A limit absent from the configuration takes its built-in value, and only names found are
    // listed in set_by_config.
    l.*names[i].second = found != set.end() ? found->second : built_in[i];
    if (found != set.end()) l.set_by_config.emplace_back(names[i].first);
  }
  std::ifstream limits("/proc/" + std::to_string(bus) + "/limits");
  std::string line;
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) l.descriptors = std::strtol(line.c_str() + 26, nullptr, 10);
  return l;
}

int in_flight_connection_count(const BusLimits& limits, long bus_descriptors, int room) {
  const long wanted = limits.connections_per_user - room;
  // Each connection may make the daemon hold incoming_fds descriptors plus its own socket: with
  // 65536 allowed, 100 open and 64 incoming, fit is (65536 - 1024 - 100) / 65 = 990; with 256 per
  // user and room 16, wanted is 240, and the result is 240, never below 1.
  const long fit = (limits.descriptors - 1024 - bus_descriptors) / (limits.incoming_fds + 1);
  return static_cast<int>(std::max(1L, std::min(wanted, fit)));
}

std::string thousands(long n) {
  std::string s = std::to_string(n);
  // Inserts a comma every three digits from the right, never ahead of the first digit or the sign:
  // 1234567 gives 1,234,567 and -1234 gives -1,234.
  for (int i = static_cast<int>(s.size()) - 3; i > (n < 0 ? 1 : 0); i -= 3) s.insert(static_cast<std::size_t>(i), ",");
  return s;
}

// The first total % processes shares get one extra: 10 over 3 gives 4, 3, 3.
int share(int total, int processes, int i) { return total / processes + (i < total % processes ? 1 : 0); }

std::string BusLimits::describe() const {
  std::string from = "none set by the bus's configuration: dbus-daemon's built-in limits, a stock system bus's";
  if (!set_by_config.empty()) {
    from = "set by the bus's configuration:";
    for (const auto& name : set_by_config) from += " " + name;
    from += "; the rest dbus-daemon's built-in ones, a stock system bus's";
  }
  return thousands(connections) + " connections, " + thousands(connections_per_user) + " per user, " +
         thousands(message_fds) + " descriptors a message, " + thousands(incoming_fds) +
         " of one connection's messages held at a time, " + thousands(outgoing_fds) +
         " queued for one connection (" + from + "); the bus daemon may open " + thousands(descriptors) +
         " descriptors";
}

}  // namespace pexar::bench
