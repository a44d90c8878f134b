// The product's services: the daemon over the system bus, the system log, and
// this process.
#include <unistd.h>

#include <cstdio>

#include <pexar/client/client.hpp>
#include <pexar/log/syslog.hpp>
#include <pexar/proc/identity.hpp>
#include <pexar/proc/users.hpp>

#include "pexar/lib/services.hpp"

// The process environment, read by environment_names.
extern char** environ;

namespace pexar::lib {

namespace {

// Hands every Services request to the running process: bus calls go through the one BusPort
// member, logging goes to the system log or to stderr, and identity questions go to the process's
// own ids.
class SystemServices final : public Services {
 public:
  Result<bus::Value> call(const bus::MethodDef& m, const bus::Values& args) override { return bus_.call(m, args); }

  void write_syslog(int level, std::string_view message) override { log::write_syslog(level, message); }
  void write_stderr(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    // The text is flushed at once, so it is out before the caller goes on, whatever buffering
    // stderr has.
    std::fflush(stderr);
  }

  std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
  Result<proc::ProgramIdentity> own_identity() override {
    auto dir = proc::ProcessDir::self();
    // When the process's own directory cannot be got, no identity is read and the error gains a
    // context.
    if (!dir) return std::move(dir).error().context("error when get exe path by pid");
    return proc::program_identity(*dir);
  }
  uid_t real_uid() override { return ::getuid(); }
  uid_t effective_uid() override { return ::geteuid(); }
  gid_t effective_gid() override { return ::getegid(); }
  std::vector<std::string> environment_names() override {
    std::vector<std::string> names;
    // A null environ yields an empty list. The loop stops at the null entry that ends the array.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      // An entry without '=' makes find return npos, so the whole entry is kept: "PATH=/bin" gives
      // "PATH", and "FOO" gives "FOO".
      names.emplace_back(text.substr(0, text.find('=')));
    }
    return names;
  }
  Result<std::optional<std::string>> user_name(uid_t uid) override { return proc::user_name_of(uid); }

 protected:
  void enter_scope() override { bus_.enter_scope(); }
  void leave_scope() override { bus_.leave_scope(); }

 private:
  client::BusPort bus_;
};

}  // namespace

Services& system_services() {
  // A function-local static is built once, on the first call. It is shared by every caller for the
  // life of the process, so all of them use the same bus port.
  static SystemServices services;
  return services;
}

}  // namespace pexar::lib
