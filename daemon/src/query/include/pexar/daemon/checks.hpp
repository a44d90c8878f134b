// The caller checks of the daemon's methods: its own environment, the
// trusted-caller rules, the namespace test, the sm-caller rule and the path tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <pexar/error/error.hpp>
#include <pexar/proc/identity.hpp>

#include <pexar/daemon/environment.hpp>
#include <pexar/daemon/namespaces.hpp>
#include <pexar/daemon/scenes.hpp>

#include "pexar/daemon/sender.hpp"

namespace pexar::daemon {

// The own-environment test (check_own_env), the symbolic-link test
// (check_not_symlink), the namespaces of process 1 and the fixed roots
// (kSceneRoot, kPolicyRoot) come from the daemon's core.

// The files the sm-caller rule guards.
inline constexpr std::string_view kSmSceneFile = kSmScene.scene_json;
inline constexpr std::string_view kSmPolicyFile = kSmScene.scene_policy;
// True when `path` names an sm file, or one of the temporary names the daemon's own
// atomic writes use for it (a crash can leave such a copy behind): the sm-caller
// rule guards all of them.
bool is_sm_scene_file(std::string_view path);
bool is_sm_policy_file(std::string_view path);
// True when `path`, a file that need not exist, would be a guarded sm scene name:
// its parent directory resolved, its last component as given.
bool would_name_sm_scene_file(std::string_view path);

// The first dangerous loader variable (LD_PRELOAD, LD_LIBRARY_PATH, LD_AUDIT, in
// this order) that begins an entry of a NUL-separated environment block, or empty.
std::string_view find_dangerous_env(std::string_view environ_block);

// True when the process shares process 1's pid, mount and user namespaces.
Result<bool> check_caller_namespaces(const proc::ProcessDir& process);

// The trusted-caller rules (always strict): a program outside the trusted list is
// allowed for uid 0 and 600 only; a trusted program must not be a script, must
// have a clean environment, must map no executable code besides its own program
// and the system libraries (proc::kSystemLibraryDirs), must share process 1's
// namespaces and must hold every bus connection opened in its name, its process
// free of its user's control (holds_all_its_connections).
Result<bool> check_caller_auth(const Sender& sender);

// The loaded-code part of the trusted-caller rules: true when the caller's
// environment holds no loader variable and it maps no executable code besides its
// own program and the system libraries. A refusal writes its level-4 line. Also
// run on the sm authorisation tool, whatever its user.
bool check_caller_code(const Sender& sender);

// Whether no one but the caller's process itself (or root) can put descriptors
// into it: a process whose effective user is not root is refused while it is
// traced; a process of an ordinary user (effective user id at or above UID_MIN
// of kLoginDefsPath, read once per daemon start) also when it runs under a
// seccomp filter ("Seccomp: 2" in its status, whatever "NoNewPrivs" says: a
// listener of the filter can hold its system calls and put descriptors into
// it). A system user's process under a filter is served: an ordinary user
// cannot have put one on it. A stopped, frozen or starved process is served:
// the count of its connections does not depend on its timing. Each refusal
// writes a level-4 "Security alert" line. A process whose effective user is
// root keeps its grant.
Result<bool> check_free_of_user_control(const Sender& sender);

// Where the first user id of ordinary users is set (UID_MIN), and its value
// when the file sets none or cannot be read.
inline constexpr std::string_view kLoginDefsPath = "/etc/login.defs";
inline constexpr std::uint32_t kDefaultUidMin = 1000;
// The last user id of ordinary users when the file sets none, as useradd takes it.
inline constexpr std::uint32_t kDefaultUidMax = 60000;
// UID_MIN of login.defs text `login_defs`, read as the shadow tools (useradd)
// read it: the file in reads of at most 1023 bytes, each a line or the next
// part of a longer one, taken up to a NUL byte; blanks at a line's end dropped;
// a line whose first byte after spaces and tabs is '#' skipped, and so is a line
// that holds a name alone; the name ending at the first space or tab (so
// "UID_MIN=5000" sets nothing); the value after a run of spaces, tabs and double
// quotes, cut at the next double quote (so "UID_MIN \"5000\" # local" sets
// 5000); the last line that gives a value counting, also when that value is no
// number. The value is then a number as strtoul reads it with base 0 and nothing
// after it: leading blanks, a '+' or '-', hexadecimal after "0x", octal after a
// leading 0, decimal otherwise. kDefaultUidMin when no line gives a value, the
// value is no such number, the number is not below 4294967295 (the shadow
// tools would cut it to 32 bits, "-5" to 4294967291; here it keeps the default),
// or it is above UID_MAX, which useradd refuses: UID_MAX read the same way and
// cut to 32 bits (so "-1" is 4294967295 and 4294967296 is 0), kDefaultUidMax
// when no line gives it a value or the value is no such number. A UID_MIN equal
// to UID_MAX is taken.
std::uint32_t parse_uid_min(std::string_view login_defs);

// The rule of every grant made by the caller's program: its process is free of
// its user's control (check_free_of_user_control), and the bus daemon holds
// exactly as many connections that the process connected as it holds sockets
// of its own connected to the bus daemon (count_bus_connections). Anything else (a connection opened in its name before
// an exec and kept by another process, say) is refused for this call with a
// level-4 "Security alert" line; a later call is judged afresh.
Result<bool> holds_all_its_connections(const Sender& sender);

// True when the program of `info` is listed under the first `sm_enhancement`
// entry of the caller policy file. An interpreter's claimed script never counts
// (a level-4 line when it names a listed program).
Result<bool> listed_as_sm_caller(const ProcessInfo& info);

// True when the caller shares process 1's namespaces, is listed as an sm caller
// (listed_as_sm_caller), its loaded code passes check_caller_code and it holds
// all its connections, free of its user's control (holds_all_its_connections).
Result<bool> check_sm_caller(const Sender& sender);

// The first script signature found in `head`, or empty.
std::string_view find_script_signature(std::string_view head);

// Path tests. Each answers a value or the refusal text.
struct PathRefusal {
  std::string text;
};
using PathCheck = Expected<std::string, PathRefusal>;

// Write form: the canonical parent directory of `path` when it lies inside `root`.
PathCheck check_path_in_root(std::string_view path, std::string_view root);
// Read form: the canonical path of the existing file `path` when it lies inside `root`.
PathCheck check_read_path_in_root(std::string_view path, std::string_view root);
// The last component of `path` when it is a file name (not "..", not the root).
std::string file_name_of(std::string_view path);
// True when a component of `path` is "..".
bool has_parent_component(std::string_view path);
// True when `inner` equals `outer` or lies below it, compared by whole components.
bool path_within(std::string_view inner, std::string_view outer);

}  // namespace pexar::daemon
