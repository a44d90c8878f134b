// Method handlers served by this build (see the method table).
#pragma once

#include <string_view>

#include "pexar/daemon/methods.hpp"

namespace pexar::daemon {

ReplyValue handle_load_json(CallContext& ctx);
ReplyValue handle_save_json(CallContext& ctx);
ReplyValue handle_pexar_log_v2_for_scene(CallContext& ctx);

}  // namespace pexar::daemon
