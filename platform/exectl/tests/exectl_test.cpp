#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pexar2/exectl_wlist.h"
#include "standin/standin.hpp"

namespace fs = std::filesystem;

namespace {

// SHA-256 of "abc" and of the empty text.
constexpr const char* kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class ExectlStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Removing leftovers first keeps a rerun with the same pid from seeing old state.
    dir_ = fs::temp_directory_path() / ("exectl-standin-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    ::setenv("ZORV_STANDIN_DIR", (dir_ / "standin").c_str(), 1);
    files_ = dir_ / "files";
    fs::create_directories(files_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::string& content) {
    fs::path p = files_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // An unreadable file reads as "<missing>", so a missing file never equals an expected empty
  // text.
  std::string read(const std::string& rel) {
    return standin::read_file((dir_ / "standin" / rel).string()).value_or("<missing>");
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / "standin" / rel).parent_path());
    ASSERT_TRUE(standin::write_file((dir_ / "standin" / rel).string(), text));
  }
  // Fields run ftype, dtype, status, unlike the state file's dtype ftype status: the line "(null)
  // abc 1 2 3" becomes {"NULL", "abc", 2, 1, 3}.
  struct Entry {
    std::string path, hash;
    int ftype, dtype, status;
    bool operator==(const Entry&) const = default;
  };
  // A NULL text becomes "NULL", keeping a null field apart from an empty one.
  static std::vector<Entry> entries(exectl_objs* head) {
    std::vector<Entry> out;
    for (; head; head = head->next)
      out.push_back({head->obj.path ? head->obj.path : "NULL", head->obj.hash ? head->obj.hash : "NULL",
                     head->obj.ftype, head->obj.dtype, head->obj.status});
    return out;
  }
  // Also checks that exectl_objs_free resets the head to NULL.
  std::vector<Entry> load_all() {
    exectl_objs* head = nullptr;
    EXPECT_EQ(exectl_wlist_load_all(&head), 0);
    auto out = entries(head);
    exectl_objs_free(&head);
    EXPECT_EQ(head, nullptr);
    return out;
  }

  fs::path dir_, files_;
};

TEST_F(ExectlStandin, AddedFilesAreLoadedBackInOrderAndPersisted) {
  std::string elf = file("bin/tool", std::string("\x7f" "ELF\x02\x01", 6));
  std::string script = file("bin/run.sh", "#!/bin/sh\n");
  std::string plain = file("data", "abc");
  ASSERT_EQ(exectl_wlist_add(plain.c_str()), 0);
  ASSERT_EQ(exectl_wlist_add(elf.c_str()), 0);
  ASSERT_EQ(exectl_wlist_add(script.c_str()), 0);

  auto all = load_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (Entry{plain, kAbcHash, EXECTL_FTYPE_OTHER, EXECTL_DTYPE_SHA256, EXECTL_STATUS_ENABLED}));
  EXPECT_EQ(all[1].ftype, EXECTL_FTYPE_ELF);
  EXPECT_EQ(all[2].ftype, EXECTL_FTYPE_SCRIPT);

  // The plain file's line comes first and reads dtype 1, ftype 0, status 1 in the file's field
  // order.
  EXPECT_EQ(read("state/exectl_wlist").find(plain + " " + kAbcHash + " 1 0 1\n"), 0u);
  EXPECT_STREQ(exectl_wlist_get_hash_by_path(plain.c_str()), kAbcHash);
  EXPECT_EQ(exectl_wlist_get_hash_by_path((files_ / "other").c_str()), nullptr);

  // Every call is journaled with its library name and arguments; exectl_objs_free records the
  // count it freed, here 3.
  EXPECT_EQ(read("journal"), "libpexar2_exectl_wlist exectl_wlist_add " + plain + "\n" +
                                 "libpexar2_exectl_wlist exectl_wlist_add " + elf + "\n" +
                                 "libpexar2_exectl_wlist exectl_wlist_add " + script + "\n" +
                                 "libpexar2_exectl_wlist exectl_wlist_load_all\n" +
                                 "libpexar2_exectl exectl_objs_free 3\n" +
                                 "libpexar2_exectl_wlist exectl_wlist_get_hash_by_path " + plain + "\n" +
                                 "libpexar2_exectl_wlist exectl_wlist_get_hash_by_path " +
                                 (files_ / "other").string() + "\n");
}

TEST_F(ExectlStandin, SingleAndBatchChangesReportFailures) {
  std::string a = file("a", "abc"), b = file("b", "");
  std::string missing = (files_ / "missing").string();
  // The results are taken in the braced initializer, which runs left to right, so "add again" sees
  // the first add.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"add", exectl_wlist_add(a.c_str()), 0},
      {"add again", exectl_wlist_add(a.c_str()), -EEXIST},
      {"add missing", exectl_wlist_add(missing.c_str()), -ENOENT},
      {"add directory", exectl_wlist_add(files_.c_str()), -EISDIR},
      {"add relative", exectl_wlist_add("a"), -EINVAL},
      {"add NULL", exectl_wlist_add(nullptr), -EINVAL},
      {"update unlisted", exectl_wlist_update(b.c_str()), -ENOENT},
      {"delete unlisted", exectl_wlist_delete(b.c_str()), -ENOENT},
      {"status unlisted", exectl_wlist_change_status(b.c_str(), 7), -ENOENT},
      {"status", exectl_wlist_change_status(a.c_str(), -1), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

  std::vector<char*> batch{b.data(), missing.data(), nullptr, a.data()};
  EXPECT_EQ(exectl_wlist_multi_add(batch.data(), 4), 3);  // missing, NULL, a listed
  // An empty NULL array is a valid batch with nothing to fail; NULL with count 2 is rejected
  // outright.
  EXPECT_EQ(exectl_wlist_multi_add(nullptr, 0), 0);
  EXPECT_EQ(exectl_wlist_multi_add(nullptr, 2), -EINVAL);
  // Count 1 takes only b, whose status becomes 9.
  EXPECT_EQ(exectl_wlist_multi_change_status(batch.data(), 1, 9), 0);
  // Listed in add order: a with status -1 from the single change, then b from the batch.
  EXPECT_EQ(load_all(), (std::vector<Entry>{{a, kAbcHash, 0, 1, -1}, {b, kEmptyHash, 0, 1, 9}}));
  // b is removed and missing fails, so one failure.
  EXPECT_EQ(exectl_wlist_multi_delete(batch.data(), 2), 1);
  EXPECT_EQ(load_all().size(), 1u);

  std::string journal = read("journal");
  EXPECT_NE(journal.find("exectl_wlist_multi_add 4 " + b + " " + missing + " (null) " + a + "\n"),
            std::string::npos);
  EXPECT_NE(journal.find("exectl_wlist_multi_add 2 (null)\n"), std::string::npos);
  EXPECT_NE(journal.find("exectl_wlist_change_status " + a + " -1\n"), std::string::npos);
  EXPECT_NE(journal.find("exectl_wlist_multi_change_status 1 " + b + " 9\n"), std::string::npos);
  EXPECT_NE(journal.find("exectl_wlist_add (null)\n"), std::string::npos);
}

TEST_F(ExectlStandin, DirectoryFunctionsWorkOnWholeComponents) {
  // The link inside d points at other, outside d; the walk must not list it.
  std::string x = file("d/x", "abc"), y = file("d/sub/y", "#!"), other = file("d2/z", "");
  fs::create_symlink(other, files_ / "d" / "link");
  std::string d = (files_ / "d").string();
  EXPECT_EQ(exectl_wlist_add_by_dir((files_ / "none").c_str()), -ENOENT);
  ASSERT_EQ(exectl_wlist_add_by_dir(d.c_str()), 0);
  ASSERT_EQ(exectl_wlist_add(other.c_str()), 0);
  auto all = load_all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, y);  // sorted, symbolic link skipped
  EXPECT_EQ(all[1].path, x);

  std::ofstream(x) << "changed";
  fs::remove(y);
  EXPECT_EQ(exectl_wlist_update_by_dir(d.c_str()), 1);  // y is gone
  // Entry 1 is x, whose hash follows its new content.
  EXPECT_NE(load_all()[1].hash, kAbcHash);

  // A trailing slash on the directory is accepted.
  EXPECT_EQ(exectl_wlist_delete_by_dir((d + "/").c_str()), 0);
  all = load_all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, other);  // "d2" is not below "d"
}

TEST_F(ExectlStandin, ScriptedFailuresChangeNothingAndHandOutNothing) {
  std::string a = file("a", "abc");
  // One scripted result per line, used in call order: the first add fails with -5 and changes
  // nothing, the second runs normally.
  write("results/exectl_wlist_add", "-5\n0\n");
  EXPECT_EQ(exectl_wlist_add(a.c_str()), -5);
  EXPECT_TRUE(load_all().empty());
  EXPECT_EQ(exectl_wlist_add(a.c_str()), 0);

  // A nonzero scripted result for the load hands out no list.
  write("results/exectl_wlist_load_all", "3\n");
  exectl_objs* head = nullptr;
  EXPECT_EQ(exectl_wlist_load_all(&head), 3);
  EXPECT_EQ(head, nullptr);
}

TEST_F(ExectlStandin, StateWrittenByATestMayHoldNullTexts) {
  // Escaped state: \s stands for a blank, so "/p\sq" loads as "/p q", and "" is an empty hash.
  write("state/exectl_wlist", "(null) abc 1 2 3\n/p\\sq (null) 1 1 1\n/r \"\" 4 5 6\n");
  auto all = load_all();
  EXPECT_EQ(all, (std::vector<Entry>{{"NULL", "abc", 2, 1, 3}, {"/p q", "NULL", 1, 1, 1}, {"/r", "", 5, 4, 6}}));
  // A listed path with a null hash gives NULL.
  EXPECT_EQ(exectl_wlist_get_hash_by_path("/p q"), nullptr);

  exectl_objs* head = nullptr;
  ASSERT_EQ(exectl_wlist_load("abc", &head), 0);  // by hash
  EXPECT_EQ(entries(head).size(), 1u);
  exectl_objs_free(&head);
  // Matches "/p q" and "/r"; the entry with a null path is not among them.
  ASSERT_EQ(exectl_wlist_load("/", &head), 0);  // by directory
  EXPECT_EQ(entries(head).size(), 2u);
  exectl_objs_free(&head);
  ASSERT_EQ(exectl_wlist_load("", &head), 0);  // only an empty hash matches
  EXPECT_EQ(entries(head), (std::vector<Entry>{{"/r", "", 5, 4, 6}}));
  exectl_objs_free(&head);

  // Three fields cannot form an entry, so each call gets -EIO.
  write("state/exectl_wlist", "/p 1 2\n");  // malformed: kept, every call fails
  EXPECT_EQ(exectl_wlist_load_all(&head), -EIO);
  EXPECT_EQ(exectl_wlist_delete("/p"), -EIO);
  EXPECT_EQ(read("state/exectl_wlist"), "/p 1 2\n");
}

TEST_F(ExectlStandin, LoadByPathFillsTheCallersObject) {
  std::string a = file("a", "abc");
  ASSERT_EQ(exectl_wlist_add(a.c_str()), 0);
  exectl_obj obj{};
  // On a miss obj.path stays NULL.
  EXPECT_EQ(exectl_wlist_load_by_path("/nowhere", &obj), -ENOENT);
  EXPECT_EQ(obj.path, nullptr);
  ASSERT_EQ(exectl_wlist_load_by_path(a.c_str(), &obj), 0);
  EXPECT_EQ(obj.path, a);
  EXPECT_STREQ(obj.hash, kAbcHash);
  // Freeing resets path to NULL and journals the path and hash it held.
  exectl_obj_free(&obj);
  EXPECT_EQ(obj.path, nullptr);

  // A scripted item is handed out instead of a lookup, so "/any" succeeds and its (null) path
  // arrives as NULL.
  write("results/exectl_wlist_load_by_path.item", "(null) deadbeef 1 2 3\n");
  ASSERT_EQ(exectl_wlist_load_by_path("/any", &obj), 0);
  EXPECT_EQ(obj.path, nullptr);
  EXPECT_STREQ(obj.hash, "deadbeef");
  EXPECT_EQ(obj.dtype, 1);
  EXPECT_EQ(obj.ftype, 2);
  EXPECT_EQ(obj.status, 3);
  exectl_obj_free(&obj);
  EXPECT_NE(read("journal").find("libpexar2_exectl exectl_obj_free " + a + " " + kAbcHash + "\n"),
            std::string::npos);
  EXPECT_NE(read("journal").find("libpexar2_exectl exectl_obj_free (null) deadbeef\n"), std::string::npos);
}

TEST_F(ExectlStandin, AttributesAreSetClearedAndHandedOutWithMalloc) {
  std::string a = file("d/a", "abc"), b = file("d/b", "");
  char* value = nullptr;
  // Before any set there is no attribute and nothing is handed out.
  EXPECT_EQ(exectl_xattr_get(a.c_str(), &value), -ENODATA);
  EXPECT_EQ(value, nullptr);
  // The attribute value is the SHA-256 of the file's content.
  ASSERT_EQ(exectl_xattr_set(a.c_str()), 0);
  ASSERT_EQ(exectl_xattr_get(a.c_str(), &value), 0);
  EXPECT_STREQ(value, kAbcHash);
  std::free(value);
  value = nullptr;

  write("results/exectl_xattr_get", "-1\n");  // a failure that still hands out the text
  EXPECT_EQ(exectl_xattr_get(a.c_str(), &value), -1);
  EXPECT_STREQ(value, kAbcHash);
  std::free(value);

  // b has no attribute yet.
  EXPECT_EQ(exectl_xattr_clear(b.c_str()), -ENODATA);
  EXPECT_EQ(exectl_xattr_set_for_dir((files_ / "d").c_str()), 0);
  std::vector<char*> both{a.data(), b.data()};
  // After set_for_dir both files carry an attribute, so clearing both has no failure.
  EXPECT_EQ(exectl_xattr_multi_clear(both.data(), 2), 0);
  EXPECT_EQ(exectl_xattr_multi_set(both.data(), 2), 0);
  // a then b, each with its content hash.
  EXPECT_EQ(read("state/exectl_xattrs"), a + " " + kAbcHash + "\n" + b + " " + kEmptyHash + "\n");
  EXPECT_EQ(exectl_xattr_clear_for_dir((files_ / "d").c_str()), 0);
  // Clearing the last attribute leaves an empty file, not a missing one.
  EXPECT_EQ(read("state/exectl_xattrs"), "");
  EXPECT_NE(read("journal").find("libpexar2_exectl exectl_xattr_multi_set 2 " + a + " " + b + "\n"),
            std::string::npos);
}

// Four threads add ten files each, interleaved by index; all 40 must be listed, so no update may
// overwrite another.
TEST_F(ExectlStandin, ConcurrentAddsLoseNothing) {
  std::vector<std::string> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(file("f" + std::to_string(i), std::to_string(i)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 40; i += 4) EXPECT_EQ(exectl_wlist_add(paths[i].c_str()), 0);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(load_all().size(), 40u);
}

}  // namespace
