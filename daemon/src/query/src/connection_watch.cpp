// The watch of the connections on the bus. It runs on a connection and a thread
// of its own, which owns a name the service's bus policy lets nobody send to:
// only the bus daemon's own signals and answers reach it. The bus daemon drops a
// broadcast signal to a connection whose queue is full, and any client can fill
// the service connection's queue with calls; nobody can fill this one. Once
// the watch has ended, no program grant can be judged: the service loop, which
// waits for that end (connection_watch_end.hpp), ends the daemon.
#include "connection_watch.hpp"

#include <pexar/daemon/connection_watch_end.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pexar/bus/bus.hpp>
#include <pexar/bus/codec.hpp>
#include <pexar/daemon/check_deadline.hpp>
#include <pexar/daemon/own_connections.hpp>
#include <pexar/daemon/sender.hpp>
#include <pexar/log/syslog.hpp>

#include <systemd/sd-bus.h>

#include "bus_driver.hpp"

namespace pexar::daemon {
namespace {

class ConnectionWatch {
 public:
  static Result<void> start(const std::string& address);

  Result<void> await_heard(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = ++requested_;
    wake();
    const bool heard = cv_.wait_until(lock, deadline, [&] { return heard_ >= ticket || lost_; });
    if (lost_) return Error::message("the daemon no longer follows the connections on the bus");
    if (!heard) return CheckDeadline::ran_out("before the bus daemon answered the connection watch");
    return ok();
  }

  int end_fd() const { return end_fd_; }

  std::optional<std::string> end() {
    std::lock_guard lock(mu_);
    if (!lost_) return std::nullopt;
    return end_;
  }

  ~ConnectionWatch() {
    ::close(wake_fd_);
    ::close(end_fd_);
  }

 private:
  ConnectionWatch(bus::Connection conn, int wake_fd, int end_fd)
      : conn_(std::move(conn)), wake_fd_(wake_fd), end_fd_(end_fd) {}

  static void add_one(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // EAGAIN: the counter is at its maximum, so the thread is woken already.
  void wake() { add_one(wake_fd_); }

  // A question to the bus daemon about which process opened a connection, until
  // its answer has come.
  struct PidQuestion {
    std::uint64_t number;
    std::string name;
  };

  static int on_pid_answer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const auto* q = static_cast<const PidQuestion*>(userdata);
    PidAnswer answer;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      // The connection left before the bus daemon took the question.
      if (sd_bus_message_is_method_error(m, "org.freedesktop.DBus.Error.NameHasNoOwner") > 0)
        answer.kind = PidAnswer::Kind::Gone;
    } else if (std::uint32_t pid = 0; sd_bus_message_read(m, "u", &pid) > 0) {
      answer = PidAnswer{PidAnswer::Kind::Pid, pid};
    }
    note_pid_answer(q->number, q->name, answer);
    return 0;
  }

  // Asks, without waiting, which process opened connection `name`.
  void ask_pid(const char* name) {
    const auto number = note_pid_question(name);
    if (!number) return;
    auto question = std::make_unique<PidQuestion>(PidQuestion{*number, name});
    sd_bus_slot* asked = nullptr;
    int r = sd_bus_call_method_async(conn_.connection().get(), &asked, kBusDriver.destination, kBusDriver.path,
                                     kBusDriver.interface, "GetConnectionUnixProcessID", &ConnectionWatch::on_pid_answer,
                                     question.get(), "s", name);
    if (r < 0) {
      // Asked again, on a worker's own connection, by the first check that needs it.
      log::write_syslog(4, "failed to ask which process opened connection " + std::string(name) + ": " +
                               std::strerror(-r));
      note_pid_answer(*number, name, PidAnswer{});
      return;
    }
    // The slot (and the question with it) lives until the answer has been handled.
    bus::leave_to_connection(asked, std::move(question));
  }

  // A connection joined the bus: when it did is noted (its opener started
  // before), and the bus daemon is asked which process opened it. A connection
  // left: what was kept about it goes.
  static int on_name_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || name[0] != ':') return 0;
    if (old_owner[0] == '\0' && new_owner[0] != '\0') {
      note_sender_appeared(name);
      static_cast<ConnectionWatch*>(userdata)->ask_pid(name);
    }
    if (new_owner[0] == '\0') forget_sender(name);
    return 0;
  }

  // The round trip that answers the checks waiting now: the bus daemon's answer
  // comes after every signal it sent this connection before.
  static int on_round_trip(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<ConnectionWatch*>(userdata);
    std::lock_guard lock(self->mu_);
    self->heard_ = self->in_flight_;
    self->in_flight_ = 0;
    self->cv_.notify_all();
    return 0;
  }

  // Sends a round trip for the checks that asked since the last one was sent.
  void send_round_trip() {
    {
      std::lock_guard lock(mu_);
      if (in_flight_ != 0 || requested_ <= heard_) return;
      in_flight_ = requested_;
    }
    // An error answer comes in the same order: any answer will do.
    int r = sd_bus_call_method_async(conn_.connection().get(), nullptr, kBusDriver.destination, kBusDriver.path,
                                     kBusDriver.interface, "GetId", &ConnectionWatch::on_round_trip, this, "");
    if (r < 0) give_up("failed to ask the bus daemon for a round trip", -r);
  }

  void run() {
    sd_bus* b = conn_.connection().get();
    for (;;) {
      int r;
      while ((r = sd_bus_process(b, nullptr)) > 0) {
      }
      if (r < 0) return give_up("lost the connection that follows the bus", -r);
      send_round_trip();  // written out once the poll below finds room
      if (lost()) return;
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0}};
      if (::poll(fds, 2, bus::poll_timeout_ms(b)) < 0 && errno != EINTR)
        return give_up("failed to wait for the bus", errno);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_fd_, &count, sizeof count);
      }
    }
  }

  // The watch ends: every check waiting on it, and every later one, fails, and
  // the service loop waiting for end_fd_ ends the service.
  void give_up(const char* what, int error) {
    const std::string line = std::string(what) + ": " + std::strerror(error);
    log::write_syslog(4, line);
    {
      std::lock_guard lock(mu_);
      end_ = line;
      lost_ = true;
      cv_.notify_all();
    }
    // Never read: it stays readable. EAGAIN cannot happen on a counter written once.
    add_one(end_fd_);
  }

  bool lost() {
    std::lock_guard lock(mu_);
    return lost_;
  }

  OwnConnection conn_;
  int wake_fd_;
  int end_fd_;  // readable once the watch has ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t requested_ = 0;  // the latest check's ticket
  std::uint64_t heard_ = 0;      // every ticket up to this one has its round trip
  std::uint64_t in_flight_ = 0;  // the ticket the round trip on its way answers (0: none)
  bool lost_ = false;
  std::string end_;  // why it ended
};

std::mutex g_start_mu;
ConnectionWatch* g_watch = nullptr;  // once started, used by threads until the process ends

Result<void> ConnectionWatch::start(const std::string& address) {
  std::lock_guard lock(g_start_mu);
  if (g_watch) return ok();
  auto conn = bus::Connection::connect(address, bus::Descriptors::Refused);
  if (!conn) return bus::to_error(conn.error()).context("failed to connect the connection watch");
  // A daemon that has just stopped may still own it for a moment: the bus
  // daemon reads that daemon's end of its watch only after the questions it
  // had sent. Waited for.
  if (auto named = conn->take_name(kConnectionWatchName, bus::kNameHandOverLimit); !named)
    return bus::to_error(named.error()).context("failed to name the connection watch");
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return Error::os(errno).context("failed to set up the connection watch");
  const int end_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (end_fd < 0) {
    const int error = errno;
    ::close(wake_fd);
    return Error::os(error).context("failed to set up the connection watch");
  }
  std::unique_ptr<ConnectionWatch> watch(new ConnectionWatch(std::move(*conn), wake_fd, end_fd));
  sd_bus* b = watch->conn_.connection().get();
  // Only the bus daemon sends this signal (its name is not one a client can
  // take); sd_bus_add_match returns once the bus daemon has taken the match.
  int r = sd_bus_add_match(b, nullptr,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged'",
                           &ConnectionWatch::on_name_owner_changed, watch.get());
  if (r < 0) return Error::os(-r).context("failed to watch connections joining and leaving the bus");
  note_senders_watched();
  // The connections that joined before: asked about now. One that joins from now
  // on is announced; one that left meanwhile is announced after this answer.
  auto names = bus::call_method<std::vector<std::string>>(watch->conn_.connection(), kBusDriver, "ListNames",
                                                          bus::kDefaultCallTimeout);
  if (!names) return bus::to_error(names.error()).context("failed to list the connections on the bus");
  for (const std::string& name : *names)
    if (name.rfind(':', 0) == 0) watch->ask_pid(name.c_str());
  note_connections_followed();
  g_watch = watch.release();
  std::thread([w = g_watch] {
    ::pthread_setname_np(::pthread_self(), "pexar-watch");
    w->run();
  }).detach();
  return ok();
}

ConnectionWatch* started_watch() {
  std::lock_guard lock(g_start_mu);
  return g_watch;
}

}  // namespace

Result<void> follow_connections(const std::string& address) { return ConnectionWatch::start(address); }

Result<void> await_bus_announcements() {
  ConnectionWatch* watch = started_watch();
  if (!watch) return ok();
  return watch->await_heard(CheckDeadline::get());
}

int connection_watch_end_fd() {
  ConnectionWatch* watch = started_watch();
  return watch ? watch->end_fd() : -1;
}

std::optional<std::string> connection_watch_end() {
  ConnectionWatch* watch = started_watch();
  if (!watch) return std::nullopt;
  return watch->end();
}

}  // namespace pexar::daemon
