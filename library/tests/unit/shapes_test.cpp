// The export shapes beyond the scene lists: predicates, daemon pass-through and
// C records with their free function, on the in-memory daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pexar/lib/shapes.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

using testing::FakeServices;

class Shapes : public ::testing::Test {
 protected:
  void SetUp() override {
    s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
    s.scenes[std::string(kDefaultSceneFile)] = testing::default_scene();
  }
  FakeServices s;
};

// ---- predicates ----

TEST_F(Shapes, PredicateAnswersOneZeroOrACodeButNeverOneForAFailure) {
  EXPECT_EQ(predicate_export(s, [] { return PredicateOutcome(Result<bool>(true)); }), 1);
  EXPECT_EQ(predicate_export(s, [] { return PredicateOutcome(Result<bool>(false)); }), 0);
  EXPECT_EQ(predicate_export(s, [] { return PredicateOutcome(unexpected(-1)); }), -1);
  // A failure whose root is not one of the library's kinds: -100, its chain logged.
  EXPECT_EQ(predicate_export(s, [] { return PredicateOutcome(Result<bool>(Error::foreign("no bus"))); }), -100);
  EXPECT_EQ(s.syslog(4).back(), "no bus");
  EXPECT_EQ(predicate_export(s, [] { return PredicateOutcome(Result<bool>(SceneError::variable_not_found("v"))); }),
            -3);
  // An argument that is not UTF-8 (a foreign root under CStrUtf8Error): -100, not 1.
  EXPECT_EQ(predicate_export(s, [&] { return PredicateOutcome(unexpected(text_argument(s, "\xff").error())); }),
            -100);
  EXPECT_EQ(predicate_export(s, []() -> PredicateOutcome { throw std::bad_alloc(); }), -100);
  EXPECT_TRUE(s.audits.empty());

  s.program = std::string("/usr/bin/pexar-policy");
  s.env_names.push_back("LD_PRELOAD");
  bool ran = false;
  EXPECT_EQ(predicate_export(s, [&] {
              ran = true;
              return PredicateOutcome(Result<bool>(true));
            }),
            -4);
  EXPECT_FALSE(ran);
}

// ---- daemon pass-through ----

const DaemonCall kMapped{ModuleType::Exectl, LogObject::ExectlWlist, LogOperation::Add};
const DaemonCall kNumberAudited{ModuleType::Exectl, LogObject::ExectlWlist, LogOperation::Remove};
const DaemonCall kNumberSilent{ModuleType::Exectl, std::nullopt, LogOperation::Add, true};

int wlist_add(Services& s, const char* path) {
  return text_request_export(s, kMapped, path, &client::DaemonPort::exectl_wlist_add);
}

int by_dir(Services& s, const DaemonCall& row, const char* dir) {
  return text_request_export(s, row, dir, &client::DaemonPort::exectl_wlist_delete_by_dir);
}

TEST_F(Shapes, MappedRepliesAreAuditedCodes) {
  EXPECT_EQ(wlist_add(s, "/usr/bin/a"), 0);
  EXPECT_TRUE(s.called("ExectlWlistAdd /usr/bin/a"));
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].msg, "operation success");
  // The daemon refuses: -100 and a level-3 record.
  s.reply("ExectlWlistAdd", std::int32_t{3});
  EXPECT_EQ(wlist_add(s, "/usr/bin/a"), -100);
  EXPECT_EQ(s.audits.back().level, 3);
  EXPECT_EQ(s.audits.back().msg, "when exectl wlis add, operation failed");
  // The bus fails: 1 and a level-3 record.
  s.failures.emplace("ExectlWlistAdd", Error::foreign("no bus").context("failed to exectl wlist add through dbus"));
  EXPECT_EQ(wlist_add(s, "/usr/bin/a"), 1);
  EXPECT_EQ(s.audits.back().level, 3);
}

TEST_F(Shapes, ArgumentsAndThePermissionTestComeFirstWithoutARecord) {
  EXPECT_EQ(wlist_add(s, nullptr), -1);
  EXPECT_EQ(wlist_add(s, "/usr/bin/\xff"), 1);
  EXPECT_TRUE(s.audits.empty());
  EXPECT_FALSE(s.called("ExectlWlistAdd"));
  // Not authorised: -4 before the NULL test, nothing sent.
  s.egid = 1000;
  s.events.clear();
  EXPECT_EQ(wlist_add(s, nullptr), -4);
  EXPECT_TRUE(s.audits.empty());
  EXPECT_FALSE(s.called("ExectlWlistAdd"));
  // A caller without an entry needs the permission answer 1 for exectl.
  s.egid = 0;
  s.permission = 0;
  EXPECT_EQ(wlist_add(s, "/usr/bin/a"), -4);
  EXPECT_TRUE(s.called("TdvGetPermissionBypid 4242 | 1"));
}

TEST_F(Shapes, NumberRepliesAreHandedOnAsTheyAre) {
  s.reply("ExectlWlistDeleteByDir", std::int32_t{3});
  EXPECT_EQ(by_dir(s, kNumberAudited, "/opt"), 3);
  ASSERT_EQ(s.audits.size(), 1u);
  EXPECT_EQ(s.audits[0].level, 1);  // success, whatever the number
  EXPECT_EQ(s.audits[0].op, "Remove");
  EXPECT_EQ(by_dir(s, kNumberSilent, "/opt"), 3);
  EXPECT_EQ(s.audits.size(), 1u);

  // The bus fails: the audited form gives the code with a level-3 record, the
  // silent one -1 without a line.
  s.failures.emplace("ExectlWlistDeleteByDir", Error::foreign("no bus"));
  EXPECT_EQ(by_dir(s, kNumberAudited, "/opt"), 1);
  EXPECT_EQ(s.audits.back().level, 3);
  const auto lines = s.syslog(4).size();
  const auto audits = s.audits.size();
  EXPECT_EQ(by_dir(s, kNumberSilent, "/opt"), -1);
  EXPECT_EQ(s.syslog(4).size(), lines);
  EXPECT_EQ(s.audits.size(), audits);
}

TEST_F(Shapes, ListArgumentsStrictAndLenient) {
  const ListArgument strict{ListRule::Strict, "failed to multi set exectl xattr"};
  const ListArgument lenient{ListRule::Lenient};
  auto multi_add = [&](const ListArgument& list, const char* const* values, int count) {
    return texts_request_export(s, kNumberAudited, list, values, count, &client::DaemonPort::exectl_wlist_multi_add);
  };
  s.reply("ExectlWlistMultiAdd", std::int32_t{7});
  // Strict: an empty list is sent; a NULL entry or invalid UTF-8 stops the export.
  const char* none[] = {nullptr};
  EXPECT_EQ(multi_add(strict, none, 0), 7);
  EXPECT_TRUE(s.called("ExectlWlistMultiAdd []"));
  const char* with_null[] = {"/a", nullptr, "/b"};
  s.events.clear();
  EXPECT_EQ(multi_add(strict, with_null, 3), -1);
  EXPECT_EQ(s.syslog(4).back(), "found null pointer in file_paths array");
  const char* with_bad[] = {"/a", "/\xff"};
  EXPECT_EQ(multi_add(strict, with_bad, 2), -100);
  EXPECT_EQ(s.syslog(4).back(),
            "failed to parse path c_str: failed to multi set exectl xattr\n\nCaused by:\n    invalid utf-8 sequence of 1 "
            "bytes from index 1");
  EXPECT_FALSE(s.called("ExectlWlistMultiAdd"));
  EXPECT_EQ(multi_add(strict, nullptr, 1), -1);
  // Lenient: NULL entries skipped; nothing left is refused.
  EXPECT_EQ(multi_add(lenient, with_null, 3), 7);
  EXPECT_TRUE(s.called("ExectlWlistMultiAdd [/a,/b]"));
  EXPECT_EQ(multi_add(lenient, none, 1), -1);
  EXPECT_EQ(s.syslog(4).back(), "failed to convert data");
  EXPECT_EQ(multi_add(lenient, none, 0), -1);
}

// ---- records ----

struct Item {
  char* path;
  char* hash;
  int status;
  int filler;
};

bool fill_item(Item& r, const bus::FileEntry& e) {
  if (e.fpath.find('\0') != std::string::npos || e.hash.find('\0') != std::string::npos) return false;
  r.path = ::strdup(e.fpath.c_str());
  r.hash = ::strdup(e.hash.c_str());
  r.status = e.status;
  return true;
}

void release_item(Item& r) {
  std::free(r.path);
  std::free(r.hash);
}

Item* load_items(Services& s, std::size_t* count) {
  return list_export<Item>(s, count, [&](std::size_t& n) -> Item* {
    auto entries = s.exectl_wlist_load_all();
    if (!entries) return nullptr;
    return to_records<Item>(*entries, &n, fill_item);
  });
}

TEST_F(Shapes, RecordsAreMadeOfTheItemsThatConvertAndFreedByTheirFunction) {
  std::size_t count = 99;
  EXPECT_EQ(load_items(s, &count), nullptr);  // an empty whitelist
  EXPECT_EQ(count, 99u);
  EXPECT_EQ(load_items(s, nullptr), nullptr);
  EXPECT_EQ(s.syslog(4).back(), "invalid parameter count is null");

  s.reply("ExectlWlistLoadAll", std::vector<bus::FileEntry>{{"/a", "h1", 0, 0, 1},
                                                            {std::string("/b\0c", 4), "h2", 0, 0, 2},
                                                            {"/d", "h3", 0, 0, 3}});
  Item* items = load_items(s, &count);
  ASSERT_NE(items, nullptr);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(items[0].path, "/a");
  EXPECT_STREQ(items[1].path, "/d");
  EXPECT_EQ(items[1].status, 3);
  free_records(items, count, release_item);
  free_records<Item>(nullptr, std::size_t{3}, release_item);

  // None of the items converts: an empty array, not NULL.
  s.reply("ExectlWlistLoadAll", std::vector<bus::FileEntry>{{std::string("/\0", 2), "h", 0, 0, 0}});
  items = load_items(s, &count);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(count, 0u);
  free_records(items, count, release_item);  // frees nothing: the caller's count is 0
  std::free(items);
}

}  // namespace
}  // namespace pexar::lib
