// Calling a handler directly, inside the sandbox, as the common frame would after
// its checks passed: the test process itself is the identified sender.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/proc/identity.hpp>
#include <pexar/sandbox/pipe_writer.hpp>

#include "pexar/daemon/method_handlers.hpp"
#include "pexar/daemon/methods.hpp"
#include "pexar/sandbox/testkit.hpp"

namespace pexar::daemon::testing {

namespace sb = pexar::sandbox;

// Scripts a stand-in function's result through a pipe at its results file, so
// that a call of it blocks until its result is written (release_result), holding
// no other call of the stand-ins.
inline void block_result(std::string_view function) {
  const std::string path = "/run/zorv-standin/results/" + std::string(function);
  std::filesystem::create_directories("/run/zorv-standin/results");
  ::unlink(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}

// Waits (minutes at most) until a call blocked by block_result reads its pipe,
// and has later calls read `later` from a plain file there. The pipe's writing
// end, for release_call; -1 when no call came.
inline int hold_blocked_call(std::string_view function, const std::string& later) {
  const std::string path = "/run/zorv-standin/results/" + std::string(function);
  const int fifo = sb::open_pipe_writer(path, std::chrono::minutes(5));
  if (fifo >= 0) {
    sb::write_file(path + ".new", later);
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) ADD_FAILURE() << "cannot replace " << path;
  }
  return fifo;
}

// Lets the call held through `fifo` go on with `result`.
inline void release_call(int fifo, const std::string& result) {
  ASSERT_GE(fifo, 0) << "no call read its result from the pipe";
  ASSERT_EQ(::write(fifo, result.data(), result.size()), static_cast<ssize_t>(result.size()));
  ::close(fifo);
}

// Lets the call blocked by block_result go on with `result`; later calls read it
// from a plain file.
inline void release_result(std::string_view function, const std::string& result) {
  release_call(hold_blocked_call(function, result), result);
}

inline Sender self_sender() {
  auto dir = proc::ProcessDir::self();
  if (!dir) throw std::runtime_error("cannot open the own /proc directory");
  auto exe = proc::exe_path_of_pid(*dir);
  if (!exe) throw std::runtime_error("cannot read the own program path");
  return Sender{ProcessInfo{static_cast<std::uint32_t>(::getpid()), *exe, static_cast<std::uint32_t>(::getuid()), {}},
                std::make_shared<const proc::ProcessDir>(std::move(*dir))};
}

// Runs the handler of `method` with `args` for `sender`; `sender_name` is the
// unique bus name the handler may ask about (the sm switch identifies its caller
// again).
inline ReplyValue call_from(Sender sender, std::string_view method, std::vector<Arg> args,
                            std::string sender_name = {}) {
  const MethodSpec* spec = find_method(method);
  if (!spec) throw std::runtime_error("unknown method " + std::string(method));
  if (!spec->handler) throw std::runtime_error("no handler for " + std::string(method));
  CallContext ctx{*spec, std::move(args), std::move(sender_name), std::move(sender), {}, {}};
  return spec->handler(ctx);
}

// The test process as the sender.
inline ReplyValue call(std::string_view method, std::vector<Arg> args, std::string sender_name = {}) {
  return call_from(self_sender(), method, std::move(args), std::move(sender_name));
}

// The test process as the sender, identified as user `uid`.
inline ReplyValue call_as(std::uint32_t uid, std::string_view method, std::vector<Arg> args) {
  Sender sender = self_sender();
  sender.info.uid = uid;
  return call_from(std::move(sender), method, std::move(args));
}

inline std::int32_t code_of(const ReplyValue& v) { return std::get<std::int32_t>(v); }

inline bus::Bytes bytes_of(std::string_view text) { return bus::Bytes(text.begin(), text.end()); }

// The journal lines of one library ("libzorvinterpreter" ...).
inline std::vector<std::string> calls_of(std::string_view library) {
  std::vector<std::string> out;
  for (auto& line : sb::journal())
    if (line.starts_with(std::string(library) + " ")) out.push_back(line.substr(library.size() + 1));
  return out;
}

// The audit records the stand-in stored: "<level>\t<op>\t<obj>\t<msg>" (escaped).
inline std::vector<std::string> audit_records() {
  std::vector<std::string> out;
  auto text = sb::read_file("/run/zorv-standin/state/audit.log");
  if (!text) return out;
  std::size_t pos = 0;
  while (pos < text->size()) {
    auto end = text->find('\n', pos);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Forgets scripted results, the journal and the audit records (cases that run in
// one sandbox one after another start alike).
inline void reset_standins() {
  std::error_code ec;
  std::filesystem::remove_all("/run/zorv-standin/results", ec);
  std::filesystem::remove("/run/zorv-standin/state/audit.log", ec);
  sb::clear_journal();
}

inline void set_status(std::string_view text) { sb::write_file("/sys/kernel/security/zorv/status", text); }

}  // namespace pexar::daemon::testing
