// The 39 methods of com.vardo.PexarScene as the daemon serves them: each
// definition of the interface table (<pexar/bus/interface.hpp>) with the checks
// the common frame runs, the reply form and the handler.
#pragma once

#include <string_view>
#include <vector>

#include "pexar/daemon/call_context.hpp"

namespace pexar::daemon {

// The methods in the interface's order.
const std::vector<MethodSpec>& methods();
// Exact, case-sensitive lookup; nullptr for any other name.
const MethodSpec* find_method(std::string_view name);

// The reply of a refused caller for the method's form: 3, an empty list or text,
// false, nothing, or the LoadJson failure with code 3 and `message`.
ReplyValue refusal_value(const MethodSpec& m, std::string_view message = "unauthed caller: failed to query sender info");


// The size of `value` marshalled as a D-Bus message body.
std::size_t reply_body_size(const ReplyValue& value);

// Runs the common frame for one call: the checks of the method's entry, then the
// decoding of its arguments (decode_args), then its handler, or its refusal value
// when it has none. Always yields one value. A value larger than kMaxReplyBodySize
// is replaced by the method's refusal value, with a level-4 line.
ReplyValue run_call(CallContext& ctx);
// run_call, with an exception of a handler turned into the refusal value (and a
// level-4 line), so that every call still gets exactly one reply.
ReplyValue run_call_safely(CallContext& ctx) noexcept;

}  // namespace pexar::daemon
