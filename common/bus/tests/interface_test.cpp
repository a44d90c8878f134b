// The interface table: one definition per method, looked up exactly.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <pexar/bus/interface.hpp>

using namespace pexar::bus;

TEST(InterfaceTable, EachMethodOnceWithItsTypes) {
  std::set<std::string_view> names, snake_names;
  int library_calls = 0;
  for (const MethodDef* m : methods::kAll) {
    SCOPED_TRACE(std::string(m->name));
    names.insert(m->name);
    snake_names.insert(m->snake_name);
    EXPECT_EQ(methods::find(m->name), m);
    for (const ArgDef& a : m->in) {
      EXPECT_FALSE(a.name.empty());
      EXPECT_TRUE(std::set<std::string_view>({"s", "ay", "as", "b", "i", "u"}).contains(a.type)) << a.type;
    }
    // Only the policy compiling methods wait longer than the bus's customary time.
    const bool compiles = m->name == "SavePolicy" || m->name == "SaveConvertPolicy" || m->name == "CompileInitPolicy";
    EXPECT_EQ(m->timeout, compiles ? kCompileTimeout : kCallTimeout);
    library_calls += m->library_calls ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 39u);
  EXPECT_EQ(snake_names.size(), 39u);
  // All but the two methods of the sm authorisation tool.
  EXPECT_EQ(library_calls, 37);
  EXPECT_FALSE(methods::kInitSmPolicy.library_calls);
  EXPECT_FALSE(methods::kClearSmPolicy.library_calls);
  EXPECT_EQ(kCallTimeout, std::chrono::seconds(25));
  EXPECT_EQ(kCompileTimeout, std::chrono::seconds(120));

  for (const char* miss : {"loadJson", "loadjson", "Save", "LoadJso", "LoadJsonX", ""})
    EXPECT_EQ(methods::find(miss), nullptr) << miss;
  EXPECT_EQ(methods::kSaveAddon.in_signature(), "suay");
  EXPECT_EQ(methods::kSavePolicy.in_signature(), "sayayay");
  EXPECT_EQ(methods::kExectlWlistLoadAll.in_signature(), "");
}

TEST(InterfaceTable, ValuesKnowTheirTypes) {
  const Values values = {std::string("x"), Bytes{1}, std::vector<std::string>{}, true, std::int32_t{1},
                         std::uint32_t{2}, std::vector<FileEntry>{}};
  EXPECT_EQ(signature_of(values), "sayasbiua(ssiii)");
  EXPECT_EQ(type_of(Value{}), "");
}

// The whitelist reads' texts: a bus failure of the three path queries reads the
// same, and an empty hash or attribute fails under the hash query's text.
TEST(InterfaceTable, WhitelistReadTexts) {
  for (const MethodDef* m : {&methods::kExectlWlistLoadByPath, &methods::kExectlWlistGetHashByPath,
                             &methods::kExectlXattrGet})
    EXPECT_EQ(m->transport_context, "failed to exectl wlist load by path through dbus") << m->name;
  EXPECT_EQ(methods::kExectlWlistGetHashByPath.reply_context, "failed to get hash by path");
  EXPECT_EQ(methods::kExectlXattrGet.reply_context, "failed to get hash by path");
}
