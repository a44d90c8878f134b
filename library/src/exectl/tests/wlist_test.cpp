// The whitelist and attribute exports on the in-memory daemon: every row of the
// table in each reply mode, the list conversions, the readers and the records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include <pexar/exectl/wlist.hpp>
#include <pexar/lib/caller.hpp>

#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::exectl {
namespace {

using lib::testing::FakeServices;

std::string method_name(const WlistChange& row) { return std::string(row.method.name); }
bool has_status(const WlistChange& row) { return row.method.in.size() == 2; }

class Wlist : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::testing::add_default_scenes(s.scenes);
  }
  // Calls the row's export with /a (or [/a,/b]) and status 7.
  int invoke(const WlistChange& row) {
    const char* paths[] = {"/a", "/b"};
    if (row.conversion == Conversion::Single) return wlist_change(s, row, "/a", 7);
    return wlist_change(s, row, paths, 2, 7);
  }
  std::string audits() {
    std::string out;
    for (const auto& a : s.audits) out += std::to_string(a.level) + " " + a.op + " | " + a.obj + " | " + a.msg + "\n";
    return out;
  }
  void reset() {
    s.events.clear();
    s.audits.clear();
    s.handlers.clear();
    s.failures.clear();
  }

  FakeServices s;
};

TEST_F(Wlist, EveryRowInEveryReplyMode) {
  for (const WlistChange* row : kWlistChanges) {
    const WlistChange& c = *row;
    const std::string method = method_name(c);
    const std::string op(lib::kLogOperationNames[static_cast<std::size_t>(c.operation)]);
    const std::string args = (c.conversion == Conversion::Single ? " /a" : " [/a,/b]") +
                             std::string(has_status(c) ? " | 7" : "");
    SCOPED_TRACE(method);
    const bool audited = c.reply != Reply::AttributeBatch;

    reset();
    EXPECT_EQ(invoke(c), 0);
    EXPECT_TRUE(s.called(method + args)) << ::testing::PrintToString(s.events);
    EXPECT_EQ(audits(), audited ? "1 " + op + " | exectl wlist | operation success\n" : "");

    reset();
    s.reply(method, std::int32_t{3});  // the daemon refused the caller
    switch (c.reply) {
      case Reply::Mapped:
        EXPECT_EQ(invoke(c), -100);
        EXPECT_EQ(audits(), "3 " + op + " | exectl wlist | " + std::string(c.method.reply_context) +
                                ", operation failed\n");
        break;
      case Reply::Number:
        EXPECT_EQ(invoke(c), 3);
        EXPECT_EQ(audits(), "3 " + op + " | exectl wlist | daemon replied 3, operation failed\n");
        break;
      case Reply::AttributeBatch:
        EXPECT_EQ(invoke(c), 3);
        EXPECT_EQ(audits(), "");
        break;
    }

    reset();
    s.failures.emplace(method, Error::foreign("The name is not activatable").context("when calling dbus method"));
    EXPECT_EQ(invoke(c), audited ? 1 : -1);
    EXPECT_EQ(audits(), audited ? "3 " + op + " | exectl wlist | when calling dbus method, operation failed\n" : "");
    EXPECT_TRUE(s.logged("when calling dbus method: The name is not activatable"));  // the chain, also unaudited
  }
}

TEST_F(Wlist, CallerAndArgumentChecksComeFirst) {
  for (const WlistChange* row : kWlistChanges) {
    const WlistChange& c = *row;
    SCOPED_TRACE(method_name(c));
    reset();
    if (c.conversion == Conversion::Single) {
      EXPECT_EQ(wlist_change(s, c, nullptr), -1);
      EXPECT_EQ(wlist_change(s, c, "/x/\xff"), 1);  // invalid UTF-8 in a single argument of a change
    } else {
      const char* one[] = {"/a"};
      EXPECT_EQ(wlist_change(s, c, static_cast<const char* const*>(nullptr), 1), -1);
      EXPECT_EQ(wlist_change(s, c, one, -1), -1);  // never read as four billion entries
      EXPECT_EQ(wlist_change(s, c, one, -2147483647 - 1), -1);
    }
    EXPECT_FALSE(s.called(method_name(c)));
    EXPECT_TRUE(s.audits.empty());
  }
  // A refused host gets -4 before its NULL argument is looked at; so does a caller
  // that may not change execution control.
  s.permission = 0;
  EXPECT_EQ(wlist_change(s, kWlistAdd, nullptr), -4);
  EXPECT_TRUE(s.called("TdvGetPermissionBypid 4242 | 1"));
  s.program = std::string("/usr/sbin/pexard");
  s.env_names = {"LD_PRELOAD"};
  s.events.clear();
  EXPECT_EQ(wlist_change(s, kWlistAdd, nullptr), -4);
  EXPECT_TRUE(s.daemon_calls().empty());
  EXPECT_TRUE(s.audits.empty());
}

TEST_F(Wlist, StrictAndLenientLists) {
  const char* with_null[] = {"/a", nullptr, "/c"};
  const char* bad_utf8[] = {"/a", "/\xff"};
  const char* all_null[] = {nullptr, nullptr};

  EXPECT_EQ(wlist_change(s, kWlistMultiAdd, with_null, 3), -1);
  EXPECT_TRUE(s.logged("found null pointer in file_paths array"));
  EXPECT_EQ(wlist_change(s, kWlistMultiAdd, bad_utf8, 2), -100);
  EXPECT_TRUE(s.logged("failed to parse path c_str: failed to multi set exectl xattr\n\nCaused by:\n"
                       "    invalid utf-8 sequence of 1 bytes from index 1"));
  EXPECT_EQ(wlist_change(s, kXattrMultiClear, all_null, 2), -1);
  EXPECT_FALSE(s.called("ExectlWlistMultiAdd"));
  EXPECT_FALSE(s.called("ExectlXattrMultiClear"));
  EXPECT_TRUE(s.audits.empty());
  // A count of 0 sends the empty list.
  s.reply("ExectlXattrMultiSet", std::int32_t{9});
  EXPECT_EQ(wlist_change(s, kXattrMultiSet, with_null, 0), 9);
  EXPECT_TRUE(s.called("ExectlXattrMultiSet []"));

  EXPECT_EQ(wlist_change(s, kWlistMultiDelete, with_null, 3), 0);
  EXPECT_TRUE(s.called("ExectlWlistMultiDelete [/a,/c]"));
  EXPECT_EQ(wlist_change(s, kWlistMultiUpdate, bad_utf8, 2), 0);
  EXPECT_TRUE(s.called("ExectlWlistMultiUpdate [/a,/\xEF\xBF\xBD]"));
  s.events.clear();
  for (int count : {0, 2}) {
    EXPECT_EQ(wlist_change(s, kWlistMultiChangeStatus, all_null, count, 1), -1);
    EXPECT_TRUE(s.logged("failed to convert data"));
  }
  EXPECT_FALSE(s.called("ExectlWlistMultiChangeStatus"));
}

std::vector<bus::FileEntry> some_entries() {
  return {{"/usr/bin/a", "h1", 1, 2, 3},
          {std::string("/usr/bin/\0b", 11), "h2", 1, 1, 1},
          {"/usr/bin/c", std::string("h\0", 2), 1, 1, 1},
          {"/usr/bin/d", "h4", 4, 5, 6}};
}

struct FreeItems {
  std::size_t count;
  void operator()(WlistItemRecord* p) const { free_items(p, count); }
};

TEST_F(Wlist, LoadersSkipEntriesHoldingNul) {
  s.reply("ExectlWlistLoadAll", some_entries());
  s.reply("ExectlWlistLoad", some_entries());
  std::size_t count = 99;
  std::unique_ptr<WlistItemRecord, FreeItems> all(load_all(s, &count), FreeItems{0});
  ASSERT_TRUE(all);
  all.get_deleter().count = count;
  ASSERT_EQ(count, 2u);
  const WlistItemRecord& a = all.get()[0];
  EXPECT_STREQ(a.fpath, "/usr/bin/a");
  EXPECT_STREQ(a.hash, "h1");
  // dtype 1, ftype 2 on the bus: ftype comes first in the record.
  EXPECT_EQ(a.ftype, 2);
  EXPECT_EQ(a.dtype, 1);
  EXPECT_EQ(a.status, 3);
  EXPECT_STREQ(all.get()[1].fpath, "/usr/bin/d");
  EXPECT_FALSE(s.called("LoadJson"));  // readers need no scene and no authorisation

  std::size_t by_key = 99;
  WlistItemRecord* items = load(s, "key", &by_key);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(by_key, 2u);
  EXPECT_TRUE(s.called("ExectlWlistLoad key"));
  free_items(items, by_key);

  // Entries of which none converts: an empty array, released with count 0.
  s.reply("ExectlWlistLoadAll", std::vector<bus::FileEntry>{some_entries()[1], some_entries()[2]});
  count = 99;
  items = load_all(s, &count);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(count, 0u);
  free_items(items, 0);  // the array goes also for a count of 0 (the sanitizer build checks)
}

TEST_F(Wlist, ReaderFailures) {
  std::size_t count = 42;
  // Empty replies fail in the client: NULL, count untouched, each reader's line.
  EXPECT_EQ(load_all(s, &count), nullptr);
  EXPECT_TRUE(s.syslog().empty());
  EXPECT_EQ(load(s, "k", &count), nullptr);
  EXPECT_TRUE(s.logged("get exectl wlist data failed"));
  EXPECT_EQ(load_item_by_path(s, "/p"), nullptr);
  EXPECT_EQ(hash_by_path(s, "/p"), nullptr);
  EXPECT_EQ(xattr_by_path(s, "/p"), nullptr);
  EXPECT_EQ(s.syslog(), (std::vector<std::string>{"get exectl wlist data failed", "get wlist data by path failed",
                                                  "get wlist data by path failed", "get wlist data by path failed"}));
  EXPECT_EQ(count, 42u);

  // NULL and invalid UTF-8 arguments: NULL without a call (a NULL count is logged
  // as an invalid parameter, the others without a line).
  s.events.clear();
  const std::size_t lines = s.syslog().size();
  EXPECT_EQ(load_all(s, nullptr), nullptr);
  EXPECT_EQ(load(s, nullptr, &count), nullptr);
  EXPECT_EQ(load(s, "k", nullptr), nullptr);
  EXPECT_EQ(load(s, "\xff", &count), nullptr);
  EXPECT_EQ(load_item_by_path(s, "\xc3"), nullptr);
  EXPECT_EQ(hash_by_path(s, nullptr), nullptr);
  EXPECT_EQ(xattr_by_path(s, "\xff"), nullptr);
  EXPECT_TRUE(s.daemon_calls().empty());
  EXPECT_EQ(s.syslog().size(), lines + 2);
  EXPECT_EQ(s.syslog().back(), "invalid parameter count is null");

  // A refused host.
  s.program = std::string("/usr/bin/pexar-policy");
  s.env_names = {"LD_PRELOAD"};
  s.reply("ExectlWlistLoadAll", some_entries());
  EXPECT_EQ(load_all(s, &count), nullptr);
  EXPECT_EQ(count, 42u);
  EXPECT_TRUE(s.logged("permission denied by caller env"));
  EXPECT_FALSE(s.called("ExectlWlistLoadAll"));
}

TEST_F(Wlist, SingleItemAndTexts) {
  s.reply("ExectlWlistLoadByPath", some_entries());
  WlistItemRecord* item = load_item_by_path(s, "/usr/bin/a");
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item->fpath, "/usr/bin/a");
  EXPECT_EQ(item->ftype, 2);
  free_item(item);
  s.reply("ExectlWlistLoadByPath", std::vector<bus::FileEntry>{some_entries()[1]});  // holds a NUL byte
  EXPECT_EQ(load_item_by_path(s, "/usr/bin/b"), nullptr);

  s.reply("ExectlWlistGetHashByPath", std::string("abc123"));
  s.reply("ExectlXattrGet", std::string("x\0y", 3));
  std::unique_ptr<char, decltype(&std::free)> hash(hash_by_path(s, "/p"), &std::free);
  ASSERT_TRUE(hash);
  EXPECT_STREQ(hash.get(), "abc123");
  EXPECT_EQ(xattr_by_path(s, "/p"), nullptr);
  EXPECT_TRUE(s.audits.empty());
}

// The table has one row per changing export of the list, and each row's
// conversion fits its method's argument.
TEST(WlistTable, OneRowPerExportMatchingItsMethod) {
  std::ifstream list(std::string(PEXAR_SOURCE_DIR) + "/library/src/exports/exports.list");
  std::set<std::string> exported, changes;
  for (std::string line; std::getline(list, line);) {
    exported.insert(line);
    const bool wlist = line.starts_with("pexar_scene_exectl_wlist_") || line.starts_with("pexar_scene_exectl_xattr_");
    if (wlist && line != "pexar_scene_exectl_wlist_get_hash_by_path") changes.insert(line);
  }
  std::set<std::string> rows;
  for (const WlistChange* row : kWlistChanges) {
    rows.insert(std::string(row->symbol));
    const std::string_view type = row->method.in[0].type;
    EXPECT_EQ(type, row->conversion == Conversion::Single ? "s" : "as") << row->symbol;
    EXPECT_EQ(has_status(*row), row->symbol.ends_with("change_status")) << row->symbol;
    // Only the status methods map their reply.
    EXPECT_EQ(row->reply == Reply::Mapped, !row->method.reply_context.empty()) << row->symbol;
  }
  EXPECT_EQ(rows, changes);
  EXPECT_EQ(rows.size(), 17u);
}

TEST(WlistRecords, LayoutAndFrees) {
  EXPECT_EQ(sizeof(WlistItemRecord), 32u);
  EXPECT_EQ(offsetof(WlistItemRecord, ftype), 16u);
  EXPECT_EQ(offsetof(WlistItemRecord, dtype), 20u);
  EXPECT_EQ(offsetof(WlistItemRecord, status), 24u);
  free_items(nullptr, 0);
  free_items(nullptr, 3);
  free_item(nullptr);
  // A text already released and set to NULL is skipped.
  FakeServices s;
  s.reply("ExectlWlistLoadAll", some_entries());
  std::size_t n = 0;
  WlistItemRecord* items = load_all(s, &n);
  ASSERT_EQ(n, 2u);
  std::free(items[1].hash);
  items[1].hash = nullptr;
  free_items(items, n);
}

}  // namespace
}  // namespace pexar::exectl
