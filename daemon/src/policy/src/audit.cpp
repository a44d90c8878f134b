#include "pexar/daemon/audit.hpp"

#include <string>

#include "pexar/daemon/platform_call.hpp"
#include "pexar_log.h"

namespace pexar::daemon {
namespace {

std::string c_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out += "\\0";
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace

void audit_log(int level, std::string_view op, std::string_view obj, std::string_view msg) {
  // A record whose call does not return in time is lost, with the level-4 line
  // call_platform writes.
  (void)call_platform("audit record", "pexar_log_v2_for_scene",
                      [level, c_op = c_text(op), c_obj = c_text(obj), c_msg = c_text(msg)] {
                        return pexar_log_v2_for_scene(level, c_op.c_str(), c_obj.c_str(), c_msg.c_str());
                      });
}

}  // namespace pexar::daemon
