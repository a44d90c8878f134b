// Stand-in for libvdsdk_module_authorize: the permission a test has set.
//
// Journal (see standin.hpp), library name "libvdsdk_module_authorize":
//   tdv_get_permission_bypid <pid> <module> <flags>
//
// Scripted result (results/tdv_get_permission_bypid): a nonzero value is returned
// without storing a permission.
//
// The permissions are read from state/tdv_permissions, written by the test, one
// rule per line: "<pid> <module> <permission>", where pid and module may be "*"
// (any) and permission is a number or "none" (the call succeeds without storing
// anything). The first rule that matches answers; with none, or no file, the
// permission is TDV_PERMISSION_DENIED. Blank lines and lines beginning with '#'
// are skipped; any other malformed line makes every call fail with -EIO.
#include <cerrno>
#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "standin/standin.hpp"
#include "vdsdk/module_authorize.h"

namespace {

template <class Int>
std::optional<Int> number(const std::string& token) {
  Int value{};
  const char* last = token.data() + token.size();
  auto [ptr, ec] = std::from_chars(token.data(), last, value);
  if (ec != std::errc() || ptr != last || token.empty()) return std::nullopt;
  return value;
}

struct Rule {
  std::optional<uint32_t> pid, module;  // nullopt: any
  std::optional<int32_t> permission;    // nullopt: none stored
};

// nullopt: a line that is not a rule.
std::optional<std::vector<Rule>> read_rules() {
  std::vector<Rule> rules;
  auto text = standin::read_file(standin::state_path("tdv_permissions"));
  std::istringstream in(text.value_or(""));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string p, m, value, extra;
    if (!(fields >> p) || p[0] == '#') continue;
    if (!(fields >> m >> value) || (fields >> extra)) return std::nullopt;
    Rule rule{number<uint32_t>(p), number<uint32_t>(m), number<int32_t>(value)};
    if ((!rule.pid && p != "*") || (!rule.module && m != "*") ||
        (!rule.permission && value != "none"))
      return std::nullopt;
    rules.push_back(rule);
  }
  return rules;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int tdv_get_permission_bypid(
    uint32_t pid, uint32_t module, int32_t* permission, int flags) {
  standin::journal("libvdsdk_module_authorize", "tdv_get_permission_bypid",
                   {std::to_string(pid), std::to_string(module), std::to_string(flags)});
  if (int scripted = standin::scripted("tdv_get_permission_bypid", 0)) return scripted;
  if (!permission) return -EINVAL;
  auto rules = read_rules();
  if (!rules) return -EIO;
  for (const auto& rule : *rules) {
    if ((rule.pid && *rule.pid != pid) || (rule.module && *rule.module != module)) continue;
    if (rule.permission) *permission = *rule.permission;
    return 0;
  }
  *permission = TDV_PERMISSION_DENIED;
  return 0;
}
