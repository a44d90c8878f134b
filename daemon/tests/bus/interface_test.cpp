// The service object on a real bus: introspection, the standard errors, argument
// decoding, overlapping calls and the start of the service.
#include <fstream>
#include <sstream>

#include "bus_test_support.hpp"

using namespace bustest_support;
using pexar::bustest::DaemonOnBusTest;

namespace {

// The standard interfaces at the service's own object, as the bus library routes them.
const bus::CallTarget kIntrospectable{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Introspectable"};
const bus::CallTarget kProperties{bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Properties"};

// An empty string when the file is missing, which the line-count check in the test catches.
std::string golden_interface() {
  std::ifstream in(std::string(PEXAR_BUS_TEST_DATA) + "/interface.xml", std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sends a raw call and returns its error (name and message), or nothing on success.
std::optional<bus::Error> raw_call(const char* path, const char* iface, const char* member,
                                   const std::function<void(sd_bus_message*)>& fill = {}) {
  // Builds the call by hand so a test can send what typed calls cannot: any path, a null
  // interface, any body. EXPECT rather than ASSERT, since the function returns a value.
  auto conn = bus::Connection::open_system();
  EXPECT_TRUE(conn.has_value());
  sd_bus_message* m = nullptr;
  EXPECT_GE(sd_bus_message_new_method_call(conn->get(), &m, bus::kServiceName, path, iface, member), 0);
  bus::Message msg = bus::Message::adopt(m);
  // An empty fill sends the call with no arguments.
  if (fill) fill(m);
  auto reply = conn->call(msg, kTimeout);
  // Success gives nothing; the reply's content is not examined.
  if (reply) return std::nullopt;
  return reply.error();
}

}  // namespace

class ServiceInterface : public DaemonOnBusTest {};

TEST_F(ServiceInterface, IntrospectionHoldsTheInterfaceElementExactly) {
  auto doc = bus::call_once<std::string>(kIntrospectable, "Introspect", kTimeout);
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  const std::string element = golden_interface();
  // 258 newlines shows the golden file was read whole; a missing file gives 0 and stops the test
  // here.
  ASSERT_EQ(std::count(element.begin(), element.end(), '\n'), 258);
  // The leading newline requires the element to begin a line of the document, not merely appear
  // inside one.
  EXPECT_NE(doc->find("\n" + element), std::string::npos) << *doc;
  EXPECT_NE(doc->find("<interface name=\"org.freedesktop.DBus.Properties\">"), std::string::npos);

  // The parent node /com/vardo, which the service's object path lies under.
  bus::CallTarget parent{bus::kServiceName, "/com/vardo", "org.freedesktop.DBus.Introspectable"};
  auto parent_doc = bus::call_once<std::string>(parent, "Introspect", kTimeout);
  ASSERT_TRUE(parent_doc.has_value());
  EXPECT_NE(parent_doc->find("<node name=\"PexarScene\">"), std::string::npos);
  // The parent's document holds the child node and the service interface at four spaces' indent.
  EXPECT_NE(parent_doc->find("    <interface name=\"com.vardo.PexarScene\">\n"), std::string::npos);
}

TEST_F(ServiceInterface, StandardErrorsForWhatTheObjectDoesNotOffer) {
  sandbox::SyslogCatcher log;
  // One call to send and the exact error name and message expected; `what` labels the case in
  // failures.
  struct Case {
    const char* what;
    const char* path;
    const char* iface;
    const char* member;
    std::function<void(sd_bus_message*)> fill;
    const char* name;
    const char* message;
  };
  // Makes a fill that appends two strings, the body Properties.Get takes: ss(kInterface,
  // "Version") asks for the property Version.
  auto ss = [](const char* a, const char* b) {
    return [=](sd_bus_message* m) { sd_bus_message_append(m, "ss", a, b); };
  };
  // Names that differ from a method only by case or prefix, properties, interfaces, objects and a
  // call with no interface at all, each checked for its exact error.
  const Case cases[] = {
      {"prefix of method names", bus::kObjectPath, bus::kInterface, "Save", {}, bus::kErrorUnknownMethod,
       "Unknown method 'Save'"},
      {"lower case", bus::kObjectPath, bus::kInterface, "loadJson", {}, bus::kErrorUnknownMethod,
       "Unknown method 'loadJson'"},
      {"property get", bus::kObjectPath, "org.freedesktop.DBus.Properties", "Get", ss(bus::kInterface, "Version"),
       bus::kErrorUnknownProperty, "Unknown property 'Version'"},
      {"property set", bus::kObjectPath, "org.freedesktop.DBus.Properties", "Set",
       [](sd_bus_message* m) { sd_bus_message_append(m, "ssv", bus::kInterface, "Mode", "s", "x"); },
       bus::kErrorUnknownProperty, "Unknown property 'Mode'"},
      {"property of an unknown interface", bus::kObjectPath, "org.freedesktop.DBus.Properties", "Get",
       ss("org.example.None", "x"), bus::kErrorUnknownInterface, "Unknown interface 'org.example.None'"},
      {"unknown interface", bus::kObjectPath, "org.example.None", "LoadJson", {}, bus::kErrorUnknownInterface,
       "Unknown interface 'org.example.None'"},
      {"no such object", "/com/vardo/Other", bus::kInterface, "LoadJson", {}, bus::kErrorUnknownObject,
       "Unknown object '/com/vardo/Other'"},
      {"no child object", "/com/vardo/PexarScene/child", bus::kInterface, "LoadJson", {}, bus::kErrorUnknownObject,
       "Unknown object '/com/vardo/PexarScene/child'"},
      {"service interface on a parent node", "/com/vardo", bus::kInterface, "LoadJson", {},
       bus::kErrorUnknownInterface, "Unknown interface 'com.vardo.PexarScene'"},
      {"no interface", bus::kObjectPath, nullptr, "LoadJson", {}, bus::kErrorUnknownInterface, "Missing interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto err = raw_call(c.path, c.iface, c.member, c.fill);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->name, c.name);
    EXPECT_EQ(err->message, c.message);
  }
  // GetAll answers an empty dictionary; Ping and GetMachineId are answered by the
  // bus library before any handler of the daemon's.
  auto conn = bus::Connection::open_system();
  ASSERT_TRUE(conn.has_value());
  // sd_bus_call_method takes no timeout argument, so the connection's default is set instead.
  ASSERT_GE(sd_bus_set_method_call_timeout(conn->get(), static_cast<std::uint64_t>(kTimeout.count())), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_call_method(conn->get(), bus::kServiceName, bus::kObjectPath, "org.freedesktop.DBus.Properties",
                               "GetAll", &error, &reply, "s", bus::kInterface),
            0);
  bus::Message owned = bus::Message::adopt(reply);
  EXPECT_EQ(owned.signature(), "a{sv}");
  // Entering the array and finding it at its end shows the dictionary has no entries.
  ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "{sv}"), 0);
  EXPECT_EQ(sd_bus_message_at_end(reply, 0), 1);
  EXPECT_FALSE(raw_call(bus::kObjectPath, "org.freedesktop.DBus.Peer", "Ping").has_value());
  EXPECT_FALSE(raw_call(bus::kObjectPath, "org.freedesktop.DBus.Peer", "GetMachineId").has_value());
  // None of this reached a handler.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ServiceInterface, ABodyOfTheWrongSignatureRunsNoHandler) {
  sandbox::SyslogCatcher log;
  // SaveJson with one string only.
  auto one = bus::call_once<std::int32_t>({}, "SaveJson", kTimeout, std::string("/etc/pexar-scene/scene/w.json"));
  // SaveJson with too few arguments fails at decoding, and the check below shows no file was made
  // at its path.
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().name, bus::kErrorInvalidArgs);
  EXPECT_FALSE(exists("/etc/pexar-scene/scene/w.json"));
  // LoadJson with an integer.
  auto integer = bus::call_once<bus::Bytes>({}, "LoadJson", kTimeout, std::int32_t{7});
  ASSERT_FALSE(integer.has_value());
  EXPECT_EQ(integer.error().name, bus::kErrorInvalidArgs);
  // An add-on action outside 0..2 fails while the arguments are decoded.
  auto action = bus::call_once<std::int32_t>({}, "SaveAddon", kTimeout, std::string("/sys/kernel/security/zorv/x"),
                                             std::uint32_t{3}, bus::Bytes(288, 0));
  ASSERT_FALSE(action.has_value());
  EXPECT_EQ(action.error().name, bus::kErrorInvalidArgs);
  // The decoder's own message reaches the caller.
  EXPECT_NE(action.error().message.find("variant index 0 <= i < 3"), std::string::npos);
  // gtest evaluates the streamed message only when the check fails, so front() is only called on a
  // non-empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front().raw;
}

TEST_F(ServiceInterface, FiftyOverlappingCallsFromParallelClientsAreAllAnswered) {
  sandbox::write_file("/etc/pexar-scene/scene/shared.json", "{\"shared\":true}");
  // i % 3 splits the clients into 17 loads, 17 saves and 16 audit calls.
  constexpr int kClients = 50;
  std::vector<std::thread> threads;
  std::vector<std::string> outcome(kClients);
  // A spin barrier: no thread makes its call until all 50 have started, so the calls overlap.
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    // Each thread writes only its own outcome slot, so the vector needs no lock; the joins order
    // those writes before the checks.
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kClients) std::this_thread::yield();
      if (i % 3 == 0) {
        auto r = load_json("/etc/pexar-scene/scene/shared.json");
        outcome[i] = r && std::holds_alternative<bus::LoadJsonData>(*r) ? "loaded" : "failed";
      } else if (i % 3 == 1) {
        // Each save has its own file holding its own number, so a mixed-up write shows in the
        // check below.
        auto r = save_json("/etc/pexar-scene/scene/c" + std::to_string(i) + ".json", std::to_string(i));
        outcome[i] = r && *r == 0 ? "saved" : "failed";
      } else {
        auto r = bus::call_once<void>({}, "PexarLogV2ForScene", kTimeout, std::int32_t{1}, std::string("Add"),
                                      std::string("exectl wlist"), std::string("call " + std::to_string(i)));
        outcome[i] = r ? "audited" : "failed";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    const char* want = i % 3 == 0 ? "loaded" : i % 3 == 1 ? "saved" : "audited";
    EXPECT_EQ(outcome[i], want) << i;
    // Each file holds exactly its client's number.
    if (i % 3 == 1) {
      EXPECT_EQ(sandbox::read_file("/etc/pexar-scene/scene/c" + std::to_string(i) + ".json"), std::to_string(i));
    }
  }
  // The daemon is still running after all the calls.
  EXPECT_TRUE(daemon_->running());
}

// A plain test with its own bus: the first daemons are started by sandbox::run and are expected to
// fail, which DaemonProcess would turn into an exception.
TEST(ServiceStart, FailuresEndTheDaemonWithTheirContext) {
  pexar::bustest::PrivateBus bus;
  struct Case {
    std::string address;
    std::string context;
  };
  // The first address has no transport prefix and fails at connecting; the second names a path
  // where no bus listens and fails when the server is built.
  const Case cases[] = {
      {"nocolon", "failed to connect to system bus"},
      {"unix:path=/run/no-bus-here", "failed to build"},
  };
  for (const auto& c : cases) {
    auto r = sandbox::run({pexar::bustest::daemon_binary()},
                          {.env_add = {"DBUS_SYSTEM_BUS_ADDRESS=" + c.address}});
    EXPECT_EQ(r.status, 1) << c.address;
    // rfind with position 0 tests whether the error output starts with the text.
    EXPECT_EQ(r.err.rfind("Error: failed to run dbus server", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.context), std::string::npos) << r.err;
  }
  // The name is owned already: a second daemon does not take it over, and
  // does not wait for it either, since its owner is not going away.
  pexar::bustest::DaemonProcess first(bus);
  // The second daemon inherits DBUS_SYSTEM_BUS_ADDRESS, which PrivateBus set, so it reaches the
  // bus where first owns the name.
  auto second = sandbox::run({pexar::bustest::daemon_binary()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("failed to build"), std::string::npos) << second.err;
  // The message names the owner's pid, that of first.
  EXPECT_NE(second.err.find("owned by running process " + std::to_string(first.pid())), std::string::npos)
      << second.err;
  // The refusal leaves the owner running.
  EXPECT_TRUE(first.running());
}
