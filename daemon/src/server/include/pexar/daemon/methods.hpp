// The 39 methods of com.vardo.PexarScene as the daemon serves them: each
// definition of the interface table (<pexar/bus/interface.hpp>) with the checks
// the common frame runs, the reply form and the handler.
#pragma once

#include <cstdint>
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

struct CallContext;
using Handler = ReplyValue (*)(CallContext&);

// One served method: its definition in the interface table (name, arguments,
// reply type, introspection comment), then what the daemon adds to it.
struct MethodSpec : bus::MethodDef {
  unsigned checks = 0;
  ReplyForm form = ReplyForm::Status;
  Handler handler = nullptr;  // none yet: the method replies its refusal value
};

// The methods in the interface's order.
const std::vector<MethodSpec>& methods();
// Exact, case-sensitive lookup; nullptr for any other name.
const MethodSpec* find_method(std::string_view name);

// One call as a handler sees it.
struct CallContext {
  const MethodSpec& method;
  std::vector<Arg> args;
  std::string sender_name;       // the sender's unique bus name
  std::optional<Sender> sender;  // set by the frame for methods that identify their sender

  const std::string& text(std::size_t i) const { return std::get<std::string>(args.at(i)); }
  const bus::Bytes& bytes(std::size_t i) const { return std::get<bus::Bytes>(args.at(i)); }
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

// The reply of a refused caller for the method's form: 3, an empty list or text,
// false, nothing, or the LoadJson failure with code 3 and `message`.
ReplyValue refusal_value(const MethodSpec& m, std::string_view message = "unauthed caller: failed to query sender info");

// Runs the common frame for one call: the checks of the method's entry, then its
// handler, or its refusal value when it has none. Always yields one value.
ReplyValue run_call(CallContext& ctx);
// run_call, with an exception of a handler turned into the refusal value (and a
// level-4 line), so that every call still gets exactly one reply.
ReplyValue run_call_safely(CallContext& ctx) noexcept;

}  // namespace pexar::daemon
