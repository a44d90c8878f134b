// A process tree for the by-pid exports: each pid a directory laid out like
// /proc/<pid> with its program link and start time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <pexar/lib/by_pid.hpp>

namespace pexar::lib::testing {

class FakeProcesses {
 public:
  explicit FakeProcesses(const std::filesystem::path& root) : root_(root / "proc") {}
  void add(int pid, const std::string& program) {
    const std::filesystem::path dir = root_ / std::to_string(pid);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stat") << stat_text(pid, 1000);
    std::filesystem::create_symlink(program, dir / "exe");
  }
  // The process is replaced by a later one with the same id once it was opened.
  int replaced_after_open = 0;

  ProcessOpener opener() {
    return [this](pid_t pid) -> Result<proc::ProcessDir> {
      const std::filesystem::path dir = root_ / std::to_string(pid);
      auto opened = proc::ProcessDir::open_path(dir.string(), pid);
      if (opened && pid == replaced_after_open) std::ofstream(dir / "stat") << stat_text(pid, 2000);
      return opened;
    };
  }

 private:
  static std::string stat_text(int pid, int start) {
    return std::to_string(pid) + " (p) S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + std::to_string(start) + " 1 1\n";
  }
  std::filesystem::path root_;
};

}  // namespace pexar::lib::testing
