// The bus wrapper and its one-shot client call against a private bus (no daemon):
// typed replies, error replies, replies of the wrong type and address checks.
#include "bus_test_support.hpp"

using namespace bustest_support;

namespace {
const bus::CallTarget kDriver{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus"};
}  // namespace

TEST(BusWrapper, ClientCallsReadTypedRepliesAndErrors) {
  pexar::bustest::PrivateBus private_bus;
  auto names = bus::call_once<std::vector<std::string>>(kDriver, "ListNames", kTimeout);
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_NE(std::find(names->begin(), names->end(), "org.freedesktop.DBus"), names->end());

  auto uid = bus::call_once<std::uint32_t>(kDriver, "GetConnectionUnixUser", kTimeout, std::string("org.freedesktop.DBus"));
  ASSERT_TRUE(uid.has_value());
  EXPECT_EQ(*uid, 0u);

  // An error reply of the bus keeps its name and message.
  auto none = bus::call_once<std::string>(kDriver, "GetNameOwner", kTimeout, std::string("com.vardo.PexarScene"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().name, "org.freedesktop.DBus.Error.NameHasNoOwner");
  // Nobody serves the name.
  auto unserved = bus::call_once<std::int32_t>({}, "ZorvGetStatus", kTimeout);
  ASSERT_FALSE(unserved.has_value());
  EXPECT_EQ(unserved.error().name, "org.freedesktop.DBus.Error.ServiceUnknown");
  // A reply of another type than expected is an error, not a misread value.
  auto wrong = bus::call_once<std::int32_t>(kDriver, "ListNames", kTimeout);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().name, bus::kErrorUnexpectedReply);
  EXPECT_EQ(wrong.error().message, "unexpected body signature 'as', expected 'i'");
  auto not_empty = bus::call_once<void>(kDriver, "ListNames", kTimeout);
  EXPECT_FALSE(not_empty.has_value());
  // A text holding a NUL byte cannot go on the bus.
  auto nul = bus::call_once<std::string>(kDriver, "GetNameOwner", kTimeout, std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().message.find("failed to append argument of type 's'"), std::string::npos);
}

TEST(BusWrapper, NoBusAtTheAddress) {
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/no-bus-here", 1);
  auto r = bus::call_once<std::vector<std::string>>(kDriver, "ListNames", kTimeout);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().name.empty());
  EXPECT_NE(r.error().errnum, 0);
  EXPECT_EQ(bus::system_bus_address(), "unix:path=/run/no-bus-here");
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  EXPECT_EQ(bus::system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
}

TEST(BusWrapper, AddressSyntax) {
  for (const char* good : {"unix:path=/run/x", "unix:abstract=x,guid=00", "tcp:host=localhost,port=1;unix:path=/a",
                           "unix:"})
    EXPECT_TRUE(bus::validate_address(good).has_value()) << good;
  for (const char* bad : {"", "nocolon", ":path=/x", "unix:path", "unix:=x", ";;"})
    EXPECT_FALSE(bus::validate_address(bad).has_value()) << bad;
}
