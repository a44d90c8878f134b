// Migration end to end: a C program that links the built library loads a scene
// and merges it into another file, with the daemon on a private bus answering
// the caller checks; the files themselves are read and written by the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <pexar/bustest/private_bus.hpp>
#include <pexar/sandbox/testkit.hpp>

namespace {

namespace sb = pexar::sandbox;

const std::string kData = PEXAR_EXPORTS_TEST_DATA;
const std::string kCall = PEXAR_MIGRATION_CALL;
const std::string kScene = "/etc/pexar-scene/scene/wyb-defender.json";
const std::string kCopy = "/etc/pexar-scene/scene/migrated.json";

std::string file(const std::string& path) { return sb::read_file(path).value_or("<missing>"); }

class MigrationOnBus : public pexar::bustest::DaemonOnBusTest {
 protected:
  void SetUp() override {
    sb::write_file("/etc/pexar-scene/scene/pexar-global.json", file(kData + "/pexar-global.json"));
    sb::write_file(kScene, file(kData + "/wyb-defender.json"));
    sb::write_file("/etc/pexar-scene/policy_caller.json", file(kData + "/policy_caller.json"));
    sb::write_file("/etc/pexar-scene/config.json", "{}");
    DaemonOnBusTest::SetUp();
  }
  std::string call(const std::string& source, const std::string& target) {
    auto r = sb::run({kCall, source, target});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

TEST_F(MigrationOnBus, LoadAndMergeThroughTheLibrary) {
  sb::write_file(kCopy, file(kScene));
  EXPECT_EQ(call(kScene, kCopy), "modules 3\nsave 0\n");
  EXPECT_EQ(call(kScene, "/tmp/migrated.json"), "modules 3\nsave 1\n");
  EXPECT_EQ(call("/etc/pexar-scene/scene/missing.json", kCopy), "load NULL\n");
  // Nothing went through the daemon's file methods: no policy was written.
  EXPECT_FALSE(sb::read_file("/etc/zorv/policy/migrated.json.policy"));
}

}  // namespace
