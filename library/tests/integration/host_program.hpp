// Puts a test program where the library's host check looks for the platform's
// trusted tools, inside the sandbox only.
#pragma once

#include <sys/mount.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace pexar::testing {

// Makes a directory of the host's tree writable inside this sandbox only: an
// overlay whose upper layer lives in the sandbox's /tmp.
inline void overlay(const std::string& dir) {
  namespace fs = std::filesystem;
  static int n = 0;
  const std::string base = "/tmp/overlay-" + std::to_string(n++);
  fs::create_directories(base + "/upper");
  fs::create_directories(base + "/work");
  const std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
  if (::mount("pexar-test", dir.c_str(), "overlay", 0, options.c_str()) != 0)
    throw std::runtime_error("cannot overlay " + dir);
}

// Installs a copy of `program` at `dest` (below /usr/bin or /usr/sbin).
inline void install_program(const std::string& program, const std::string& dest) {
  namespace fs = std::filesystem;
  static std::vector<std::string> done;
  const std::string dir = fs::path(dest).parent_path();
  if (std::find(done.begin(), done.end(), dir) == done.end()) {
    overlay(dir);
    done.push_back(dir);
  }
  fs::copy_file(program, dest, fs::copy_options::overwrite_existing);
  fs::permissions(dest, fs::perms(0755));
}

}  // namespace pexar::testing
