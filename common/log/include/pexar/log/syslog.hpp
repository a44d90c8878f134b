// The local syslog writer shared by the library and the daemon.
//
// Every line opens its own connection to the log socket, is sent in the
// RFC 3164 form without a host name ("<43>Dec 05 14:03:09 pexar-scene[1234]: msg",
// facility syslog, UTC time, zero-padded day) and the connection is closed.
// Socket paths are tried in order: a path that does not exist moves on to the
// next, any other failure ends the search. A datagram socket is tried first; a
// path that is a stream socket gets a stream connection and the line is followed
// by one NUL byte. No failure ever reaches the caller: when no connection can be
// made or the line cannot be sent, "err: " and the reason go to standard error
// and the line is dropped.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pexar::log {

enum class LogLevel : int { Debug = 0, Info = 1, Notice = 2, Warning = 3, Error = 4 };

// The product's socket paths, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kSyslogSocketPaths = {
    "/dev/log", "/var/run/syslog", "/var/run/log"};

inline constexpr std::string_view kSyslogProcessName = "pexar-scene";
// How long one line may wait for a receiver that does not read.
inline constexpr int kSyslogSendTimeoutSeconds = 1;

// The priority value of a line: facility syslog (5) * 8 + severity; level 1 info (46),
// 2 notice (45), 3 warning (44), 4 error (43), any other level debug (47).
int syslog_priority(int level);

// "Dec 05 14:03:09": month, zero-padded day, time of day, all in UTC.
std::string syslog_timestamp(std::chrono::system_clock::time_point when);

// The whole line as sent (without the NUL of a stream connection).
std::string format_syslog_line(int level, std::string_view message,
                               std::chrono::system_clock::time_point when, long pid);

// Connects to the first reachable socket of `paths` and sends `line` (datagram as
// is, stream with a trailing NUL). Returns the reason when no connection could be
// made or the send failed, nothing on success.
std::optional<std::string> send_syslog_line(std::span<const std::string_view> paths,
                                            std::string_view line);

// Writes one line to the local syslog at the product's socket paths.
void write_syslog(int level, std::string_view message);
inline void write_syslog(LogLevel level, std::string_view message) {
  write_syslog(static_cast<int>(level), message);
}
// The same with the socket paths given by the caller (tests bind their own socket).
void write_syslog_via(std::span<const std::string_view> paths, int level, std::string_view message);

// Text from outside the program (a caller's path, a file name) made safe to put
// into one log line: control characters become "\\n", "\\r", "\\t" or "\\xNN",
// and a backslash is doubled, so that such text can neither end the line nor
// fake another record. Everything else, including UTF-8, stays as it is.
std::string escape_for_log(std::string_view text);

// The daemon's helpers: level 1 (info), 3 (warning) and 4 (error).
inline void log_info(std::string_view message) { write_syslog(LogLevel::Info, message); }
inline void log_warning(std::string_view message) { write_syslog(LogLevel::Warning, message); }
inline void log_error(std::string_view message) { write_syslog(LogLevel::Error, message); }

}  // namespace pexar::log
