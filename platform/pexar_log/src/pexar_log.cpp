// Stand-in for the platform's audit log. Each record is journalled as a call with
// its four arguments and appended to state/audit.log as one line
// "<level>\t<op>\t<obj>\t<msg>" (texts escaped so that a record stays on one line).
// The result is 0 unless a test scripted another one.
#include "pexar_log.h"

#include <string>

#include "standin/standin.hpp"

namespace {
std::string arg(const char* s) { return s ? std::string(s) : std::string("(null)"); }
}  // namespace

extern "C" int pexar_log_v2_for_scene(int level, const char* op, const char* obj,
                                      const char* msg) {
  standin::journal("libpexar_log", "pexar_log_v2_for_scene",
                   {std::to_string(level), arg(op), arg(obj), arg(msg)});
  int r = standin::scripted("pexar_log_v2_for_scene", 0);
  if (r == 0) {
    std::string path = standin::state_path("audit.log");
    std::string text = standin::read_file(path).value_or("");
    text += std::to_string(level) + "\t" + standin::escape(arg(op)) + "\t" +
            standin::escape(arg(obj)) + "\t" + standin::escape(arg(msg)) + "\n";
    standin::write_file(path, text);
  }
  return r;
}
