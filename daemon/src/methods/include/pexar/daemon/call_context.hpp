// One method call as its handler sees it: the served method (its definition in
// the interface table with the checks, the reply form and the handler), the
// decoded arguments and the identified sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pexar/bus/interface.hpp>
#include <pexar/bus/payloads.hpp>

#include "pexar/daemon/sender.hpp"

namespace pexar::daemon {

// What a method replies, and so what it replies when it refuses.
enum class ReplyForm {
  Status,          // i: a ReplyCode
  LibraryResult,   // i: a platform function's result
  SceneFile,       // ay: a LoadJsonReply
  WhitelistItems,  // a(ssiii)
  Text,            // s
  Flag,            // b
  None,            // no reply value
};

// Checks the common frame runs before the handler, in this order.
enum CheckBits : unsigned {
  kCheckSender = 1,  // identify the sender
  kCheckOwnEnv = 2,  // the daemon's own environment
  kCheckAuth = 4,    // the trusted-caller rules
};

using Arg = bus::Value;
using ReplyValue = bus::Value;
using ArgSpec = bus::ArgDef;

// The most entries the daemon decodes from one list argument; a longer list is
// answered with an InvalidArgs error.
inline constexpr std::size_t kMaxListArgLength = 65536;

// The largest reply body the daemon sends. The system bus refuses a message over
// 32 MiB (dbus-daemon's max_message_size) by dropping the connection that sent
// it; the margin leaves room for the reply's header.
inline constexpr std::size_t kMaxReplyBodySize = 32u * 1024 * 1024 - 64 * 1024;

// An error reply that answers a call instead of a reply value.
struct ErrorReply {
  std::string name;  // the D-Bus error name
  std::string text;
};

struct CallContext;
using Handler = ReplyValue (*)(CallContext&);

// A check of a method's decoded arguments beyond their types: the text of the
// InvalidArgs error that refuses them, or nothing.
using ArgCheck = std::optional<std::string> (*)(const std::vector<Arg>& args);

// One served method: its definition in the interface table (name, arguments,
// reply type, introspection comment), then what the daemon adds to it.
struct MethodSpec : bus::MethodDef {
  unsigned checks = 0;
  ReplyForm form = ReplyForm::Status;
  Handler handler = nullptr;     // none yet: the method replies its refusal value
  ArgCheck check_args = nullptr;  // run when the body has decoded; none: any values
};

// One call as a handler sees it.
struct CallContext {
  const MethodSpec& method;
  std::vector<Arg> args;
  std::string sender_name;       // the sender's unique bus name
  std::optional<Sender> sender;  // set by the frame for methods that identify their sender
  // Reads the call's body into `args`, or answers the text of an error reply when
  // it does not decode. The service sets it so that arguments are decoded on the
  // worker, after the frame has identified and checked the caller; unset, `args`
  // is taken as given.
  std::function<std::optional<std::string>(std::vector<Arg>&)> decode_args = {};
  // Set when the call is answered with an error instead of a reply value: by the
  // frame (InvalidArgs) when decode_args failed, by a handler that has no answer
  // to give.
  std::optional<ErrorReply> error_reply = {};
  // When the bus thread read the call: the start of the time its caller waits for the answer.
  std::chrono::steady_clock::time_point received = std::chrono::steady_clock::now();
  // Gives the call's reply `bytes` of room in its owner's bounds before a
  // handler makes a large reply (reads a file for it, say): the text of the
  // refusal when the owner's calls and replies already hold too much to give
  // it (the handler then answers with a LimitsExceeded error). The service
  // sets it; unset, nothing is charged and nothing refused.
  std::function<std::optional<std::string>(std::size_t bytes)> reserve = {};

  const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  // Whose share the call is charged to (call_owner.hpp): the identified
  // sender's owner, "unidentified" for a sender not identified.
  std::string owner() const;
  // The user of the identified sender, if any.
  std::optional<std::uint32_t> caller_user() const {
    return sender ? std::optional<std::uint32_t>(sender->info.uid) : std::nullopt;
  }
  // A byte array argument, owned or a view into the call's message.
  bus::ByteView bytes(std::size_t i) const { return bus::bytes_of(args.at(i)).value(); }
  const std::vector<std::string>& texts(std::size_t i) const { return std::get<std::vector<std::string>>(args.at(i)); }
  bool flag(std::size_t i) const { return std::get<bool>(args.at(i)); }
  std::int32_t int32(std::size_t i) const { return std::get<std::int32_t>(args.at(i)); }
  std::uint32_t uint32(std::size_t i) const { return std::get<std::uint32_t>(args.at(i)); }

  // "<snake_name>: " + text, written at level 4.
  void log_error(std::string_view text) const;
  // False (and a level-4 line) when the identified process has exited or been
  // replaced since it was identified; handlers ask this after their last check.
  bool sender_unchanged() const;
  // The sm-caller rule for a call that reads or writes an sm file: nothing when
  // the identified sender passes, otherwise the refusal text ("failed to check sm
  // permission" when the rule could not be checked, else "no sm permission"),
  // its line logged.
  std::optional<std::string_view> sm_caller_refusal() const;
};

}  // namespace pexar::daemon
