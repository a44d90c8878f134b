// sm-authorize: the platform's sm authorisation tool, as far as this project
// needs one. The daemon accepts InitSmPolicy and ClearSmPolicy only from the
// program at /usr/sbin/sm-authorize, and the library changes the sm callers only
// when it runs inside that program; the test sandbox installs this binary there.
//
//   sm-authorize [--timeout SECONDS] init    call InitSmPolicy on the system bus
//   sm-authorize [--timeout SECONDS] clear   call ClearSmPolicy
//   sm-authorize call LIBRARY SYMBOL [TEXT]  load LIBRARY (a path or soname) and
//                                            call int SYMBOL(const char *TEXT), or
//                                            int SYMBOL(void) without TEXT
//
// It prints the result (the daemon's reply or the function's result) on standard
// output and journals one line (see standin.hpp), library name "sm-authorize":
//   sm-authorize InitSmPolicy result=<n>        sm-authorize ClearSmPolicy result=<n>
//   sm-authorize <SYMBOL> [<TEXT>] result=<n>
// or, when the call could not be made, error=<D-Bus error name or loader message>
// in place of result=<n>.
//
// Exit status: the result's low eight bits (0 for success, 3 for a refusal, 254
// for -2 ...); 69 when the call could not be made; 64 for a bad command line. A
// value scripted in results/sm-authorize replaces the exit status (the call is
// still made and journaled).
#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin/standin.hpp"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitUnavailable = 69;

struct Outcome {
  bool made = false;
  int result = 0;
  std::string error;
};

Outcome call_daemon(const char* method, uint64_t timeout_usec) {
  Outcome out;
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    out.error = std::string("cannot connect to the system bus: ") + std::strerror(-r);
    return out;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, "com.vardo.PexarScene", "/com/vardo/PexarScene",
                                     "com.vardo.PexarScene", method);
  if (r >= 0) r = sd_bus_call(bus, call, timeout_usec, &error, &reply);
  int32_t code = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "i", &code);
  if (r >= 0) {
    out.made = true;
    out.result = code;
  } else {
    out.error = sd_bus_error_is_set(&error) ? error.name : std::strerror(-r);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return out;
}

Outcome call_library(const char* library, const char* symbol, const char* text) {
  Outcome out;
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* fn = handle ? ::dlsym(handle, symbol) : nullptr;
  if (!fn) {
    const char* why = ::dlerror();
    out.error = why ? why : "symbol not found";
    if (handle) ::dlclose(handle);
    return out;
  }
  out.made = true;
  out.result = text ? reinterpret_cast<int (*)(const char*)>(fn)(text)
                    : reinterpret_cast<int (*)()>(fn)();
  ::dlclose(handle);
  return out;
}

int usage() {
  std::fputs(
      "usage: sm-authorize [--timeout SECONDS] init|clear\n"
      "       sm-authorize call LIBRARY SYMBOL [TEXT]\n",
      stderr);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  uint64_t timeout_usec = 0;  // sd-bus default
  if (args.size() >= 2 && args[0] == "--timeout") {
    char* end = nullptr;
    unsigned long seconds = std::strtoul(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end != '\0' || seconds == 0 || seconds > 3600) return usage();
    timeout_usec = seconds * 1000000ULL;
    args.erase(args.begin(), args.begin() + 2);
  }

  std::string function;
  std::vector<std::string> journal_args;
  Outcome out;
  if (args.size() == 1 && (args[0] == "init" || args[0] == "clear")) {
    function = args[0] == "init" ? "InitSmPolicy" : "ClearSmPolicy";
    out = call_daemon(function.c_str(), timeout_usec);
  } else if ((args.size() == 3 || args.size() == 4) && args[0] == "call" && timeout_usec == 0) {
    function = args[2];
    if (args.size() == 4) journal_args.push_back(args[3]);
    out = call_library(args[1].c_str(), args[2].c_str(), args.size() == 4 ? args[3].c_str() : nullptr);
  } else {
    return usage();
  }

  journal_args.push_back(out.made ? "result=" + std::to_string(out.result) : "error=" + out.error);
  standin::journal("sm-authorize", function, journal_args);
  int status = kExitUnavailable;
  if (out.made) {
    std::printf("%d\n", out.result);
    status = out.result & 0xff;
  } else {
    std::fprintf(stderr, "sm-authorize: %s failed: %s\n", function.c_str(), out.error.c_str());
  }
  int scripted = standin::scripted("sm-authorize", INT_MIN);
  return scripted == INT_MIN ? status : scripted & 0xff;
}
