// The edit benchmark's program (trusted_edit.cpp) installed at a trusted
// program's path and at a path of no trusted program, and run as root or as
// uid 1000.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace pexar::bench {

// A trusted program's path, and a path of no trusted program: the benchmark
// installs the edit program at both.
inline constexpr const char* kTrustedProgram = "/usr/sbin/lightdm";
inline constexpr const char* kUntrustedProgram = "/usr/sbin/pexar-bench-edit";

// The edit program (built beside the benchmark) installed at kTrustedProgram
// and at kUntrustedProgram for as long as this object lives: /usr/sbin is
// overlaid for this sandbox only (the upper layer in its /run).
class EditProgramsInstalled {
 public:
  EditProgramsInstalled();
  ~EditProgramsInstalled();
  EditProgramsInstalled(const EditProgramsInstalled&) = delete;
  EditProgramsInstalled& operator=(const EditProgramsInstalled&) = delete;
};

// Saves through a trusted program: over some time, or a number of them.
struct Saves {
  long saved = 0, failed = 0;
  double ms = 0;
  std::string first_failure;  // why the first failed call failed (counted saves only)
  double per_second() const { return ms > 0 ? static_cast<double>(saved) * 1000 / ms : 0; }
};

// The edit program running from `program`, as root (or as uid 1000, with
// nothing of the benchmark's open), working on request.
class Editor {
 public:
  explicit Editor(const char* program, bool as_user_1000 = false);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // One edit; returns its time in milliseconds. Ends the benchmark when the
  // edit fails.
  double edit();
  // SaveJson of the file at `path` with the bytes it holds, one call after
  // another (a new connection each, as the library calls), for `ms` milliseconds.
  Saves saves(long ms, const std::string& path);
  // The same, `count` calls.
  Saves save_count(long count, const std::string& path);
  // Has the program open `count` UNIX sockets and keep them; returns the number open.
  long open_sockets(long count);

 private:
  pid_t pid_ = -1;
  std::FILE* command_ = nullptr;
  std::FILE* answer_ = nullptr;
};

}  // namespace pexar::bench
