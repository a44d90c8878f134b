/*
 * Installs the edit program under a writable overlay of /usr/sbin and drives a running copy of it
 * over two pipes, one command line out and one answer back per request. An EditProgramsInstalled
 * must exist before an Editor runs a program from kTrustedProgram or kUntrustedProgram, and its
 * destructor detaches the overlay. Each Editor method writes its request, flushes, then blocks in
 * fscanf for the answer, ending the benchmark through fail when the program's output has ended.
 */
#include "trusted_program.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "bench_env.hpp"
#include "user_load.hpp"

namespace pexar::bench {

namespace stdfs = std::filesystem;

namespace {
// Resolves the running executable through /proc/self/exe, so the program built next to the
// benchmark is found whatever the working directory is.
std::string program_beside_this_one(const std::string& name) {
  return (stdfs::read_symlink("/proc/self/exe").parent_path() / name).string();
}
}  // namespace

EditProgramsInstalled::EditProgramsInstalled() {
  stdfs::create_directories("/run/pexar-bench-sbin/upper");
  stdfs::create_directories("/run/pexar-bench-sbin/work");
  // Writes land in the upper layer under /run, so the copies below leave the lower /usr/sbin as it
  // was and go away with the overlay.
  if (::mount("pexar-bench-sbin", "/usr/sbin", "overlay", 0,
              "lowerdir=/usr/sbin,upperdir=/run/pexar-bench-sbin/upper,workdir=/run/pexar-bench-sbin/work") != 0)
    fail("cannot overlay /usr/sbin");
  for (const char* path : {kTrustedProgram, kUntrustedProgram}) {
    // The same binary goes to both paths; the two runs differ only in the path they are executed
    // from.
    stdfs::copy_file(program_beside_this_one("pexar_trusted_edit"), path, stdfs::copy_options::overwrite_existing);
    stdfs::permissions(path, stdfs::perms(0755));
  }
}

EditProgramsInstalled::~EditProgramsInstalled() { ::umount2("/usr/sbin", MNT_DETACH); }

Editor::Editor(const char* program, bool as_user_1000) {
  int to_child[2], to_parent[2];
  // Close-on-exec keeps the parent's ends out of the executed program; dup2 below gives the
  // child's 0 and 1 without that flag, so they survive the exec.
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(to_parent, O_CLOEXEC) != 0) fail("pipe");
  pid_ = ::fork();
  if (pid_ < 0) fail("fork");
  if (pid_ == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(to_parent[1], 1);
    if (as_user_1000) {
      ::close_range(3, ~0u, 0);
      if (!become_user_1000()) ::_exit(126);
    }
    ::execl(program, program, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  command_ = ::fdopen(to_child[1], "w");
  answer_ = ::fdopen(to_parent[0], "r");
  if (!command_ || !answer_) fail("fdopen");
}

// Closing command_ ends the program's input, so its fgets loop returns and it exits; waitpid then
// reaps it and does not return before it has.
Editor::~Editor() {
  std::fclose(command_);
  std::fclose(answer_);
  ::waitpid(pid_, nullptr, 0);
}

double Editor::edit() {
  const auto start = Clock::now();
  std::fputs("e\n", command_);
  std::fflush(command_);
  int rc = -1;
  if (std::fscanf(answer_, "%d", &rc) != 1) fail("the edit program ended");
  const double ms = ms_since(start);
  if (rc != 0) fail("the edit program's edit returned " + std::to_string(rc));
  return ms;
}

Saves Editor::saves(long ms, const std::string& path) {
  std::fprintf(command_, "s %ld %s\n", ms, path.c_str());
  std::fflush(command_);
  Saves s;
  if (std::fscanf(answer_, "%ld %ld %lf", &s.saved, &s.failed, &s.ms) != 3) fail("the edit program ended");
  return s;
}

Saves Editor::save_count(long count, const std::string& path) {
  std::fprintf(command_, "n %ld %s\n", count, path.c_str());
  std::fflush(command_);
  Saves s;
  char why[4096] = {};
  if (std::fscanf(answer_, "%ld %ld %lf", &s.saved, &s.failed, &s.ms) != 3 || !std::fgets(why, sizeof why, answer_))
    fail("the edit program ended");
  const std::string rest = why;  // " WHY\n", WHY empty when every call succeeded
  const auto first = rest.find_first_not_of(' '), last = rest.find_last_not_of(" \n");
  // For " SaveJson answered 3\n", first is 1 and last is 19, giving "SaveJson answered 3"; for a
  // bare "\n", last is npos and first_failure stays empty.
  if (first != std::string::npos && last != std::string::npos) s.first_failure = rest.substr(first, last - first + 1);
  return s;
}

long Editor::open_sockets(long count) {
  std::fprintf(command_, "o %ld\n", count);
  std::fflush(command_);
  long opened = -1;
  if (std::fscanf(answer_, "%ld", &opened) != 1) fail("the edit program ended");
  return opened;
}

}  // namespace pexar::bench
