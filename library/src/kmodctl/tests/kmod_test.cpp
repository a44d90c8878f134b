// The exports of kernel-module protection by module file, on the in-memory daemon.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include <pexar/kmodctl/kmod.hpp>
#include <pexar/kmodctl/module_file.hpp>
#include <pexar/lib/caller.hpp>

#include "elf_builder.hpp"
#include "fake_services.hpp"
#include "scenes.hpp"

namespace pexar::kmodctl {
namespace {

using lib::testing::FakeServices;
using testing::Bytes;

// Key of the scene whose kmodctl list protected_list reads; the expectations below show that list
// holding only "ext4" before any change.
const std::string kScene(lib::kDefaultSceneFile);

// Each test gets a fresh FakeServices with the default scenes and its own temporary directory of
// module files, removed again in TearDown.
class KmodByPath : public ::testing::Test {
 protected:
  void SetUp() override {
    lib::testing::add_default_scenes(s.scenes);
    // mkdtemp rewrites the trailing XXXXXX in place, so the string must be writable; a failing
    // ASSERT here stops the test before it runs.
    std::string templ = ::testing::TempDir() + "kmodXXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
    // The same ELF bytes are written plain, xz-compressed, and raw under an .xz name; broken.ko.xz
    // therefore fails in the decoder, giving the "Decompression failed" fault expected later.
    const Bytes module = testing::module_with_modinfo(testing::entries({"license=GPL", "name=foo", "depends="}));
    write("foo.ko", module);
    write("foo.ko.xz", testing::xz_compress(module));
    write("broken.ko.xz", module);
    // One module has no name entry at all, the other declares "name=" and so yields an empty name.
    write("noname.ko", testing::module_with_modinfo(testing::entries({"license=GPL"})));
    write("empty-name.ko", testing::module_with_modinfo(testing::entries({"name="})));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The temporary ofstream is closed at the end of the statement, so the file is complete before
  // any test reads it.
  void write(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string path(const std::string& name) { return dir + "/" + name; }
  // Returns a copy of kmod_protect_list; the variable lookup and text_list() are dereferenced
  // unchecked, so the default scenes must hold this variable.
  scene::TextList protected_list() {
    return *s.scenes[kScene].modules["kmodctl"].find_variable("kmod_protect_list")->value.text_list();
  }
  // module_name_from_ko_path hands back a malloc'd string or null; the unique_ptr frees it, and
  // null becomes "<null>" so it stays distinct from an empty name.
  std::string name_of(const char* p) {
    std::unique_ptr<char, decltype(&std::free)> name(module_name_from_ko_path(s, p), &std::free);
    return name ? name.get() : "<null>";
  }

  FakeServices s;
  std::string dir;
};

TEST_F(KmodByPath, AddAndRemoveByPlainAndCompressedFile) {
  ASSERT_EQ(add_by_path(s, path("foo.ko").c_str()), 0);
  EXPECT_EQ(protected_list(), (scene::TextList{"ext4", "foo"}));
  EXPECT_EQ(s.last_audit(), "1 Add | kmodctl | operation success");
  EXPECT_TRUE(s.section_marked("kmodctl"));

  // The name comes from the file's content, not its path: the .xz file also declares foo, so
  // adding it is a duplicate (-2, audit level 3) and removing it takes foo out.
  EXPECT_EQ(add_by_path(s, path("foo.ko.xz").c_str()), -2);
  EXPECT_EQ(s.last_audit(), "3 Add | kmodctl | value foo already exists in kmod_protect_list, operation failed");
  ASSERT_EQ(remove_by_path(s, path("foo.ko.xz").c_str()), 0);
  EXPECT_EQ(s.last_audit(), "1 Remove | kmodctl | operation success");
  // foo is gone by now, so removing it again gives -3.
  EXPECT_EQ(remove_by_path(s, path("foo.ko").c_str()), -3);
  EXPECT_EQ(protected_list(), (scene::TextList{"ext4"}));

  // An empty declared name is a name like any other.
  ASSERT_EQ(add_by_path(s, path("empty-name.ko").c_str()), 0);
  EXPECT_EQ(protected_list(), (scene::TextList{"ext4", ""}));
}

// Every unreadable module must fail both changes with -100, log and audit the same fault text, and
// never save the scene.
TEST_F(KmodByPath, UnreadableModuleIsAuditedAndChangesNothing) {
  struct Case {
    const char* file;
    std::string fault;
  };
  const Case cases[] = {
      {"broken.ko.xz", "Malformed entity: Decompression failed"},
      {"noname.ko", "Malformed entity: `.modinfo` section not found or `name` not present"},
      {"missing.ko", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // add_by_path and remove_by_path share one signature, so both run through the same checks;
    // events are cleared each time so logged() and called() see only this call.
    for (auto* change : {&add_by_path, &remove_by_path}) {
      s.events.clear();
      EXPECT_EQ(change(s, path(c.file).c_str()), -100) << c.file;
      EXPECT_TRUE(s.logged(c.fault)) << c.file;
      EXPECT_EQ(s.last_audit(), std::string("3 ") + (change == &add_by_path ? "Add" : "Remove") + " | kmodctl | " +
                                  c.fault + " failed");
      EXPECT_FALSE(s.called("SaveJson"));
    }
  }
}

TEST_F(KmodByPath, ArgumentsAndCallerAreCheckedFirst) {
  // The extension is refused before the caller's scene is looked for.
  for (const char* p : {"/lib/modules/x.ko.gz", "/lib/modules/x.KO"}) {
    s.events.clear();
    EXPECT_EQ(add_by_path(s, p), -1);
    EXPECT_TRUE(s.logged(std::string("Invalid kernel module file extension for add: ") + p));
    EXPECT_EQ(remove_by_path(s, p), -1);
    EXPECT_TRUE(s.logged(std::string("Invalid kernel module file extension for remove: ") + p));
    EXPECT_EQ(name_of(p), "<null>");
    EXPECT_TRUE(s.logged(std::string("Invalid kernel module file extension: ") + p));
    EXPECT_TRUE(s.daemon_calls().empty());
  }
  // A null path is refused with -1 and, like the invalid UTF-8 path, leaves no audit.
  EXPECT_EQ(add_by_path(s, nullptr), -1);
  EXPECT_EQ(add_by_path(s, "/x/\xff.ko"), 1);  // invalid UTF-8 in a single argument of a change
  EXPECT_TRUE(s.audits.empty());
  EXPECT_EQ(name_of(nullptr), "<null>");
  EXPECT_EQ(name_of("/x/\xff.ko"), "<null>");

  s.permission = 0;  // the daemon's permission answer refuses an unlisted caller
  EXPECT_EQ(add_by_path(s, path("foo.ko").c_str()), -4);
  EXPECT_EQ(name_of(path("foo.ko").c_str()), "<null>");
  EXPECT_TRUE(s.audits.empty());

  s.permission = 1;
  s.program = std::string("/usr/sbin/pexar-monitor");
  s.env_names.push_back("LD_PRELOAD");
  s.events.clear();
  // With this program and an LD_PRELOAD name in the environment, even a null path gets -4 rather
  // than -1, and no daemon call is made, so this caller check runs before the argument check and
  // the permission query.
  EXPECT_EQ(add_by_path(s, nullptr), -4);
  EXPECT_EQ(name_of(path("foo.ko").c_str()), "<null>");
  EXPECT_TRUE(s.logged("permission denied by caller env"));
  EXPECT_TRUE(s.daemon_calls().empty());
}

// The name getter reads plain and xz files alike and logs failures in the faults' debug form
// without writing any audit.
TEST_F(KmodByPath, NameGetter) {
  EXPECT_EQ(name_of(path("foo.ko").c_str()), "foo");
  EXPECT_EQ(name_of(path("foo.ko.xz").c_str()), "foo");
  EXPECT_EQ(name_of(path("empty-name.ko").c_str()), "");
  EXPECT_EQ(name_of(path("broken.ko.xz").c_str()), "<null>");
  EXPECT_TRUE(s.logged("error when getting module name: Malformed(\"Decompression failed\")"));
  EXPECT_EQ(name_of(path("missing.ko").c_str()), "<null>");
  EXPECT_TRUE(s.logged("error when getting module name: Io(\"No such file or directory (os error 2)\")"));
  EXPECT_TRUE(s.audits.empty());
  // The name getter needs the right to change the list.
  EXPECT_TRUE(s.called("TdvGetPermissionBypid 4242 | 5"));
}

}  // namespace
}  // namespace pexar::kmodctl
