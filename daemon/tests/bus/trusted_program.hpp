// Programs the daemon trusts by their path, for tests: a copy of the test client
// (or other content) put at such a path, in this sandbox only.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "bus_test_support.hpp"

namespace bustest_support {

// The trusted program of most tests.
inline constexpr const char* kTrusted = "/usr/sbin/lightdm";

// The test client's executable, whole.
inline std::string client_binary() {
  std::ifstream in(kClient, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes /usr/sbin writable for this sandbox only (an overlay whose upper layer
// lives in the sandbox's /run) on the first install, until this goes.
class UsrSbinOverlay {
 public:
  UsrSbinOverlay() = default;
  UsrSbinOverlay(const UsrSbinOverlay&) = delete;
  UsrSbinOverlay& operator=(const UsrSbinOverlay&) = delete;
  ~UsrSbinOverlay() {
    if (overlaid_) ::umount2("/usr/sbin", MNT_DETACH);
  }

  // Puts `content` at `path` (below /usr/sbin), executable.
  void install(const std::string& content, const std::string& path = kTrusted) {
    namespace fs = std::filesystem;
    fs::create_directories("/run/usr-sbin/upper");
    fs::create_directories("/run/usr-sbin/work");
    if (!overlaid_) {
      ASSERT_EQ(::mount("pexar-usr-sbin", "/usr/sbin", "overlay", 0,
                        "lowerdir=/usr/sbin,upperdir=/run/usr-sbin/upper,workdir=/run/usr-sbin/work"),
                0)
          << std::strerror(errno);
      overlaid_ = true;
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    fs::permissions(path, fs::perms(0755));
  }

 private:
  bool overlaid_ = false;
};

}  // namespace bustest_support
