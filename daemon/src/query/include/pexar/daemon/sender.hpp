// Who sent a method call: the sender's process id, user id and program path, with
// the open /proc directory of that process for every later check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

namespace pexar::daemon {

// A caller's identity. `exe` is the program the kernel runs for the process (the
// framework's path attribute, else the `exe` link); when that is an interpreter,
// `script` is the script path its command line claims. The command line is memory
// the process controls, so `script` is recorded and logged but never compared
// with a list that grants anything: an interpreter is identified as itself.
struct ProcessInfo {
  std::uint32_t pid = 0;
  std::string exe;
  std::uint32_t uid = 0;
  std::string script;

  friend bool operator==(const ProcessInfo&, const ProcessInfo&) = default;
};

// `ProcessInfo(1234, "/usr/sbin/lightdm", 0)`: the program path quoted and escaped;
// an interpreter's claimed script follows the uid: `ProcessInfo(1234,
// "/usr/bin/python3.11", 1000, script "/usr/bin/tool")`.
std::string to_log_text(const ProcessInfo& info);

// The identity together with the handle through which it was read. All checks
// read the process through `process`, and `unchanged()` tells whether the process
// is still the one identified (alive, same start time). `bus_socket` is the inode
// of the first bus socket of its own the process was found holding (0: none known);
// `connection` is the unique name of the connection the call came on.
struct Sender {
  ProcessInfo info;
  std::shared_ptr<const proc::ProcessDir> process;
  std::uint64_t bus_socket = 0;
  std::string connection{};

  bool unchanged() const { return process && process->still_same(); }
};

// Asks the bus daemon, on a connection of its own (one per thread, opened on first
// use and kept for the thread's later calls), for the process id and user id of
// the connection `unique_name` (one question), opens that process's /proc
// directory, and confirms that the directory is that of the process behind the
// connection (through the process handle the bus daemon hands out where it does,
// else by asking for the process id once more, so the directory is not that of a
// later process that reused the pid). Where the connection watch's thread learnt
// the process when the connection joined (note_pid_answer), that process's directory is
// opened first and the one question, answered after it, stands for the second
// (an answer naming another process changes nothing: the directory is opened
// and the pid asked anew). Those facts never change while the
// connection lives: they are kept, and later calls on the same connection are
// identified without asking the bus daemon, until forget_sender. The program
// identity and everything below are read afresh on every call.
//
// The bus daemon names the process that opened the connection; the connection may
// since have passed to another process (fork, then exec of another program in the
// first one), and the pid to a later process. The identity is credited only when
//   - the process started no later than the connection joined the bus (see
//     note_sender_appeared): a later process merely reused the pid;
//   - its effective user id is the one the bus daemon recorded for the connection;
//   - it holds, itself, a socket connected to the bus daemon, close-on-exec,
//     found among its first kMaxExaminedSockets sockets. Close-on-exec shows
//     only that it was not kept across an exec (a socket inherited that way is
//     not close-on-exec, as a bus library never opens one); it does not show
//     that the process opened the socket itself (one may have been sent to
//     it). Each socket is examined through a copy of one of the process's
//     descriptors that hold it (pidfd_getfd; see copy_listed_socket), handed
//     to the closing threads once the search is done with it: its peer (the
//     credentials and address a connected socket sees at the other end) must
//     be one of the bus daemon's listeners, so the cost is a few system calls
//     per socket of the caller whatever other processes hold. At a later call the socket found
//     is confirmed by its inode and close-on-exec flag (the process's fdinfo)
//     and by a copy that shows the bus daemon's end still open: a connected
//     stream socket keeps its peer for life. Only where the kernel refuses such
//     copies (an old kernel, a security module) are the kernel's socket
//     diagnostics asked instead (logged once), whose lookups walk every socket
//     of the namespace. A refusal says what was found: a socket to the bus
//     daemon that is not close-on-exec (its descriptor), or none at all.
// These refusals are remembered for the connection's life: a later call on it is
// refused without any work. Every failure is an error; nothing else is logged
// here. Every wait, each question to the bus daemon among them, ends at the
// thread's CheckDeadline (kCheckLimit from when this began where none is set),
// and a question with no time left is not asked: either fails with the
// deadline's words, whatever it waited on ("the call's time for its checks ran
// out ...", CheckDeadline::ran_out).
Result<Sender> query_sender_info(std::string_view unique_name);

// Sockets of a caller examined at most when looking for its own bus connection.
inline constexpr std::size_t kMaxExaminedSockets = 1024;

// How many connections the bus daemon holds that the sender's process connected
// (`attributed`), and how many distinct sockets connected to the bus daemon the
// process holds itself, close-on-exec, among its first kMaxExaminedSockets
// sockets (`held`; `all_examined` false when it holds more). Both are facts the
// kernel recorded at connect() and accept(): a connection counts on the bus
// daemon's side from its accept() on, named or not, so the process's own
// connection is on both sides at once. When they differ, a connection the
// process connected is held elsewhere or the process holds one that is not its
// own: what the process is says nothing of who calls. Asked afresh for every
// call, in this order: the process's sockets; the connections waiting in the
// bus daemon's backlog accepted (await_backlog_accepted); a round trip to the
// bus daemon, after which no accept() is under way; the bus daemon's sockets
// (read_bus_daemon_sockets); the process's sockets once more and, through a
// handle opened before they were first read, that the process has not ended
// (an error naming that it "ended or let go of a bus socket while its
// connections were counted": a connection it closed may have left the bus
// daemon's table after its socket was seen); and last a question to the bus
// daemon about the connection the call came on (`sender.connection`), which
// must still name the process: the bus daemon answers in order and drops a
// connection's name as it drops its socket, so that socket was in its table
// through the whole reading (an error naming that "the connection the call
// came on left the bus while ..." otherwise). Where the bus daemon holds more
// connections the process connected than it holds itself, those are looked at
// again before the count is given (let_go_since): one its client let go of
// counts for no one once the bus daemon has dropped it, which is waited for,
// 10 s at most, while copies of the process's owner are open (one of them may
// keep that client end open); that look holds the calling thread. Every wait,
// each question to the bus daemon among them, ends at the thread's
// CheckDeadline (kCheckLimit from when this began where none is set), as in
// query_sender_info. Where the kernel refuses copies
// of the bus daemon's descriptors, `attributed` is the number of connections
// the bus daemon has named for the process (which needs the connections followed,
// follow_connections, and waits, until the deadline at most, until every question
// the watch sent before it is answered), and a socket whose bytes the bus
// daemon has not read is left out of `held` and counted in `unread`, as its
// connection may not have been named yet.
struct ConnectionCount {
  std::size_t attributed = 0;
  std::size_t held = 0;
  bool all_examined = true;
  std::size_t unread = 0;
};
Result<ConnectionCount> count_bus_connections(const Sender& sender);

// The answer of the bus daemon to which process opened a connection: its process
// id; that the connection has left (it had no owner); or no answer (another error).
struct PidAnswer {
  enum class Kind { Pid, Gone, Unknown };
  Kind kind = Kind::Unknown;
  std::uint32_t pid = 0;
};

// The connection watch (follow_connections) asks the bus daemon which process
// opened every connection on the bus: as each joins (its NameOwnerChanged signal
// with no old owner), and at start, once that signal is watched, for each
// connection it lists. note_pid_question numbers the question about
// `unique_name` before it is sent (nothing: asked already); note_pid_answer
// records its answer, which for a connection that left meanwhile changes
// nothing. Where it counts the named connections (copies refused),
// count_bus_connections waits, within the call's limit, until every question
// sent before it has its answer.
std::optional<std::uint64_t> note_pid_question(std::string_view unique_name);
void note_pid_answer(std::uint64_t question, std::string_view unique_name, const PidAnswer& answer);
// Every connection on the bus has been asked about (or will be as it joins).
void note_connections_followed();

// Notes that connection `unique_name` joined the bus now (the bus daemon's
// NameOwnerChanged signal with no old owner, sent before the bus daemon passes on
// any call of that connection; the watch may read it after the service received
// such a call, so a connection not noted yet is looked up again once the watch
// has made a round trip). The process behind a connection started before the
// connection joined; a process that started later only reused the pid of one
// that has ended. Kept until forget_sender, for every connection on the bus.
void note_sender_appeared(std::string_view unique_name);

// Notes that from now on every connection joining the bus is noted. A connection
// not noted joined earlier: its process must have started before this moment
// (before this process started, when this was never called).
void note_senders_watched();

// Drops what is kept about connection `unique_name`, the process it is
// attributed to among it: the bus daemon announced that it is gone (its NameOwnerChanged signal with no new owner).
void forget_sender(std::string_view unique_name);

// The name the connection watch owns. The service's bus policy lets nobody send
// to it, so that only the bus daemon's own signals and answers reach it: no
// client can fill its queue at the bus daemon, which drops the signals for a
// connection whose queue is full.
inline constexpr const char* kConnectionWatchName = "com.vardo.PexarScene.ConnectionWatch";

// Follows the connections joining and leaving bus `address` on a connection of
// its own that owns kConnectionWatchName, read by a thread of its own, once per
// process (later calls do nothing): notes each join (note_sender_appeared), asks
// which process opened each connection (note_pid_question, note_pid_answer) and
// forgets each that left (forget_sender). What count_bus_connections needs; the
// service calls it as it starts, before it takes its name.
Result<void> follow_connections(const std::string& address);

// How many connections are kept (at most a few hundred; the longest known go first).
std::size_t known_sender_count();

}  // namespace pexar::daemon
