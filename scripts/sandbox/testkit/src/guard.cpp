// Linked into every sandbox test binary: refuses to run test cases outside the
// sandbox, so a test never touches the host's /etc or /sys.
#include <gtest/gtest.h>

#include "pexar/sandbox/testkit.hpp"

namespace {

class SandboxGuard : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!pexar::sandbox::inside())
      GTEST_FAIL() << "this test must run inside scripts/sandbox/run (it writes /etc and "
                      "/sys/kernel/security); run it through ctest";
  }
};

[[maybe_unused]] ::testing::Environment* const guard =
    ::testing::AddGlobalTestEnvironment(new SandboxGuard);

}  // namespace
