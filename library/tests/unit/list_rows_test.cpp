// Every row of the protection-list exports against the in-memory daemon: the plain
// changes, batches and getters, the access-control readers, the no-alarm lists and
// the admin command lists.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <pexar/kmodctl/kmod.hpp>
#include <pexar/lib/by_pid.hpp>
#include <pexar/lib/caller.hpp>
#include <pexar/lib/exception_exports.hpp>
#include <pexar/lib/list_choice.hpp>
#include <pexar/lib/lists.hpp>

#include "elf_builder.hpp"
#include "fake_processes.hpp"
#include "fake_services.hpp"
#include "list_rows.hpp"
#include "scenes.hpp"

namespace pexar::lib {
namespace {

namespace fs = std::filesystem;
using testing::FakeServices;
using Texts = scene::TextList;

// Runs every protection-list export, row by row from the rows tables, against FakeServices and
// checks the codes it returns, the scene lists it leaves, the files it saves, its audit records
// and its syslog lines. put_list and stored place a text list at a variable's dotted path in the
// right scene file and read it back. seed_every_list gives every row's list an empty variable, so
// each export finds its target. The ListRows fixture adds a temporary tree with a file, a
// directory and a link for the normalisation cases. Subclasses cover refused policy values, the
// access-control readers, the no-alarm pair and the admin command lists.
const std::string kScene(kDefaultSceneFile);

std::string file_of(const StrList& list) {
  if (list.module == ModuleType::Admctl) return std::string(kGlobalSceneFile);
  if (list.module == ModuleType::Pblkctl) return std::string(kDefaultZiveSceneFile);
  return kScene;
}

// Maps a list's value kind to the scene variable kind used when seeding. A kind outside the four
// cases falls through to Username.
scene::VariableKind kind_of(ValueKind kind) {
  switch (kind) {
    case ValueKind::Kmod:
      return scene::VariableKind::Kmod;
    case ValueKind::Path:
      return scene::VariableKind::Path;
    case ValueKind::Package:
      return scene::VariableKind::Package;
    case ValueKind::Func:
      return scene::VariableKind::Func;
  }
  return scene::VariableKind::Username;
}

// A kind the list must not accept.
scene::VariableKind other_kind(ValueKind kind) {
  // Path lists get Package and every other kind gets Path, so the result always differs from
  // kind_of for the same list (Kmod→Path, Package→Path, Func→Path, Path→Package).
  return kind == ValueKind::Path ? scene::VariableKind::Package : scene::VariableKind::Path;
}

// Walks the module keys of the split variable path, creating any missing module through operator[]
// on the way, and returns the innermost one. The path is expected to hold at least one module key.
scene::Module& module_at(scene::Policy& p, std::string_view variable_path) {
  VariablePath path = split_variable_path(variable_path);
  scene::ModuleMap* map = &p.modules;
  scene::Module* m = nullptr;
  for (auto key : path.modules) {
    m = &(*map)[std::string(key)];
    // Only a fresh module gets its key as its type; a module that already exists keeps the type it
    // has.
    if (m->type.empty()) m->type = std::string(key);
    map = &m->modules;
  }
  return *m;
}

// The last segment of the dotted path, the name the variable is stored under inside its module.
std::string variable_name(const StrList& list) { return std::string(split_variable_path(list.variable).variable); }

// The scenes hold every list of every row, empty; the admin lists in the global scene.
// In the list's own scene file, or in `file` when one is given.
void put_list(FakeServices& s, const StrList& list, Texts values, std::optional<scene::VariableKind> kind = {},
              const std::string& file = {}) {
  // An explicit file wins over the one file_of picks; the self-protection families pass their own
  // scene file here.
  auto& module = module_at(s.scenes[file.empty() ? file_of(list) : file], list.variable);
  const std::string name = variable_name(list);
  // Any variable of the same name is dropped first, so seeding twice replaces the list instead of
  // leaving two variables, one of which lookups could pick instead.
  std::erase_if(module.variables, [&](const scene::Variable& v) { return v.name == name; });
  // The kind defaults to the list's own kind; a caller passes another kind to build a variable the
  // export must treat as missing.
  module.variables.push_back(testing::text_list(name, kind.value_or(kind_of(list.kind)), std::move(values)));
}

// Dereferences both the lookup and its text list, so the variable must exist and hold a text list;
// seeding every list beforehand ensures that.
Texts stored(FakeServices& s, const StrList& list, const std::string& file = {}) {
  auto& module = module_at(s.scenes[file.empty() ? file_of(list) : file], list.variable);
  return *module.find_variable(variable_name(list))->value.text_list();
}

// Declared ahead so seeded() can come before the definition.
void seed_every_list(FakeServices& s);
// A fresh, independent set of services, used where a row needs its own state, untouched by earlier
// rows of the same loop.
FakeServices seeded() {
  FakeServices s;
  seed_every_list(s);
  return s;
}

void seed_every_list(FakeServices& s) {
  // The three scene files are reset to default scenes first; put_list then writes into these, so
  // the order matters.
  s.scenes[std::string(kGlobalSceneFile)] = testing::global_scene(false);
  s.scenes[kScene] = testing::default_scene();
  s.scenes[std::string(kDefaultZiveSceneFile)] = testing::default_scene();
  // Each table's lists get an empty variable; the admin command lists land in the global scene
  // through file_of.
  for (const auto& r : rows::kChanges) put_list(s, r.list, {});
  for (const auto& r : rows::kBatches) put_list(s, r.list, {});
  for (const auto& r : rows::kGetters) put_list(s, r.list, {});
  for (const auto& r : rows::kValueGetters) put_list(s, r.list, {});
  put_list(s, rows::kNoAlarm.path_list, {});
  put_list(s, rows::kNoAlarm.package_list, {});
  for (const auto& l : rows::list::AdminCommands) put_list(s, l, {});
}

// A directory with a file, a subdirectory and a symbolic link to the file.
class Tree {
 public:
  Tree() {
    // mkdtemp fills in the X characters to make a unique directory name.
    char pattern[] = "/tmp/pexar-rows-XXXXXX";
    // canonical resolves any links in the temporary root, so the paths the tests expect match the
    // resolved form that normalising lists store.
    root_ = fs::canonical(::mkdtemp(pattern));
    std::ofstream(root_ / "file") << "x";
    fs::create_directory(root_ / "dir");
    // The link targets the file, so a normalising list that resolves it stores the file's path.
    fs::create_symlink(root_ / "file", root_ / "link");
  }
  // Removes the whole tree, including files the PolicyValues fixture adds.
  ~Tree() { fs::remove_all(root_); }
  std::string path(const std::string& name) const { return (root_ / name).string(); }

 private:
  fs::path root_;
};

// Holds one seeded set of services shared within a test and one temporary tree for it.
class ListRows : public ::testing::Test {
 protected:
  void SetUp() override { seed_every_list(s); }
  // A value for the list and the text it is stored as.
  std::pair<std::string, std::string> value_for(const StrList& list) const {
    // A normalising list needs an existing path, and the canonical file path is already in stored
    // form, so the value and its stored text are the same.
    if (list.form != PathForm::Verbatim) return {tree.path("file"), tree.path("file")};
    // A verbatim list keeps whatever it is given, so a text with a space and non-ASCII bytes must
    // come back byte for byte.
    return {"/opt/app name-\xC3\xBC", "/opt/app name-\xC3\xBC"};
  }
  FakeServices s;
  Tree tree;
};

// ---- single changes ----

TEST_F(ListRows, SingleChangesAddOnceAndRemoveTheFirstEntry) {
  // Every row runs on its own seeded services, so audits and events of one row never leak into the
  // next.
  for (const auto& row : rows::kChanges) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    const auto [value, as_stored] = value_for(row.list);
    const bool add = row.edit == Edit::Add;
    // Add starts from one unrelated entry. Remove starts with two copies of the value around
    // another entry, to show that a single remove takes only the first copy.
    put_list(f, row.list, add ? Texts{"seed"} : Texts{"seed", as_stored, "other", as_stored});
    EXPECT_EQ(str_list_change(f, row.list, row.edit, value.c_str()), 0);
    // After the remove, "seed", "other" and the second copy remain in their original order.
    EXPECT_EQ(stored(f, row.list), add ? (Texts{"seed", as_stored}) : (Texts{"seed", "other", as_stored}));
    // A successful change saves both the scene JSON and the policy.
    EXPECT_TRUE(f.called("SaveJson " + file_of(row.list)) && f.called("SavePolicy "));
    // The section marked is the innermost module key of the list's variable path.
    EXPECT_TRUE(f.section_marked(std::string(split_variable_path(row.list.variable).modules.back())));
    // Again: a duplicate on add, and on remove the value is gone once more (only
    // the second stored copy is left), then absent.
    if (add) {
      // Adding the same value again answers -2, the duplicate code.
      EXPECT_EQ(str_list_change(f, row.list, row.edit, value.c_str()), -2);
    } else {
      // The second remove takes the remaining copy; the third finds none and answers -3.
      EXPECT_EQ(str_list_change(f, row.list, row.edit, value.c_str()), 0);
      EXPECT_EQ(str_list_change(f, row.list, row.edit, value.c_str()), -3);
    }
    const std::string_view op = add ? "Add" : "Remove";
    // For audited lists, the first record is the level-1 success of the first change and the last
    // is the level-3 failure of the repeated one, whose message names the stored text and the
    // variable. Lists without an audit object send no records at all.
    if (row.list.audit) {
      ASSERT_FALSE(f.audits.empty());
      EXPECT_EQ(f.audits.front().level, 1);
      EXPECT_EQ(f.audits.front().op, op);
      EXPECT_EQ(f.audits.front().obj, log_object_name(*row.list.audit));
      EXPECT_EQ(f.audits.back().level, 3);
      EXPECT_EQ(f.audits.back().msg, "value " + as_stored + (add ? " already exists in " : " not exists in ") +
                                         variable_name(row.list) + ", operation failed");
    } else {
      EXPECT_TRUE(f.audits.empty());
    }
  }
}

// A variable with the right name but the wrong kind is treated as absent: the change answers -3,
// logs "not found" at level 4 and saves nothing.
TEST_F(ListRows, AVariableOfAnotherKindCountsAsMissing) {
  for (const auto& row : rows::kChanges) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    const auto [value, as_stored] = value_for(row.list);
    put_list(f, row.list, {as_stored}, other_kind(row.list.kind));
    EXPECT_EQ(str_list_change(f, row.list, row.edit, value.c_str()), -3);
    EXPECT_EQ(f.syslog(4).back(), "Variable " + variable_name(row.list) + " not found");
    EXPECT_FALSE(f.called("SavePolicy"));
  }
  // Getters reuse the shared services since they write nothing; on the wrong kind they hand back
  // null and leave the count at its sentinel value of 7.
  for (const auto& row : rows::kGetters) {
    SCOPED_TRACE(row.name);
    put_list(s, row.list, {"a"}, other_kind(row.list.kind));
    int count = 7;
    EXPECT_EQ(str_list_get(s, row.list, &count), nullptr);
    EXPECT_EQ(count, 7);
  }
}

TEST_F(ListRows, PathsAreNormalisedWhereTheListSaysSo) {
  for (const auto& row : rows::kChanges) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    const std::string missing = tree.path("gone");
    if (row.edit == Edit::Add) {
      EXPECT_EQ(str_list_change(f, row.list, Edit::Add, tree.path("link").c_str()), 0);
      EXPECT_EQ(str_list_change(f, row.list, Edit::Add, (tree.path("dir") + "/").c_str()), 0);
      const int missing_code = str_list_change(f, row.list, Edit::Add, missing.c_str());
      if (row.list.form == PathForm::Verbatim) {
        EXPECT_EQ(stored(f, row.list), (Texts{tree.path("link"), tree.path("dir") + "/", missing}));
        EXPECT_EQ(missing_code, 0);
      } else {
        EXPECT_EQ(stored(f, row.list), (Texts{tree.path("file"), tree.path("dir") + "/*"}));
        EXPECT_EQ(missing_code, -1);
        EXPECT_EQ(f.syslog(4).back(), "failed to normalize path");
        EXPECT_EQ(f.audits.size(), 2u);  // none for the refused path
      }
    } else {
      // The entry of a path that no longer exists is removed by its text; an
      // existing path is looked up in its stored form.
      put_list(f, row.list, {missing, tree.path("file")});
      EXPECT_EQ(str_list_change(f, row.list, Edit::Remove, missing.c_str()), 0);
      EXPECT_EQ(str_list_change(f, row.list, Edit::Remove, tree.path("link").c_str()),
                row.list.form == PathForm::Verbatim ? -3 : 0);
    }
  }
}

// Argument checks answer before anything else: null is -1, a malformed text is 1. The named
// monitor program with LD_PRELOAD in its environment is -4. None of these sends a record or loads
// the list's scene file.
TEST_F(ListRows, SingleChangeArgumentsAndRefusalsSendNoRecord) {
  for (const auto& row : rows::kChanges) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    EXPECT_EQ(str_list_change(f, row.list, row.edit, nullptr), -1);
    EXPECT_EQ(str_list_change(f, row.list, row.edit, "bad \xC3"), 1);
    f.program = std::string("/usr/sbin/pexar-monitor");
    f.env_names.push_back("LD_PRELOAD");
    EXPECT_EQ(str_list_change(f, row.list, row.edit, "/x"), -4);
    EXPECT_TRUE(f.audits.empty());
    EXPECT_FALSE(f.called("LoadJson " + file_of(row.list)));
  }
}

// ---- batches ----

TEST_F(ListRows, BatchesAddEachValueOnceAndRemoveEveryEntry) {
  for (const auto& row : rows::kBatches) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    const auto [value, as_stored] = value_for(row.list);
    const std::string second = row.list.form == PathForm::Verbatim ? "second \xFF" : tree.path("dir");
    const std::string second_stored =
        row.list.form == PathForm::Verbatim ? "second \xEF\xBF\xBD" : tree.path("dir") + "/*";
    const char* values[] = {value.c_str(), nullptr, second.c_str(), value.c_str()};
    int code = 0;
    // Batch exports come in two overloads: an int count, and a size_t count that also takes the
    // row's zero-count flag.
    auto run = [&](const char* const* v, long n) {
      return row.count == rows::Count::Int
                 ? str_list_multi_change(f, row.list, row.edit, v, static_cast<int>(n), row.empty)
                 : str_list_multi_change(f, row.list, row.edit, v, static_cast<std::size_t>(n), row.zero_count_rejected,
                                         row.empty);
    };
    if (row.edit == Edit::Add) {
      // The value is already present, so the add appends only the second value, once.
      put_list(f, row.list, {"seed", as_stored});
      code = run(values, 4);
      EXPECT_EQ(stored(f, row.list), (Texts{"seed", as_stored, second_stored}));
    } else {
      // Every copy of both values is removed, whatever its position; only "seed" is left.
      put_list(f, row.list, {as_stored, "seed", second_stored, as_stored});
      code = run(values, 4);
      EXPECT_EQ(stored(f, row.list), (Texts{"seed"}));
    }
    EXPECT_EQ(code, 0);
    // A batch sends one audit record for the whole call, whatever its length. The dereference
    // requires every batch row here to have an audit object.
    ASSERT_EQ(f.audits.size(), 1u);
    EXPECT_EQ(f.audits[0].obj, log_object_name(*row.list.audit));
    EXPECT_EQ(f.audits[0].op, row.edit == Edit::Add ? "Add" : "Remove");
    // Values already there (add) or absent (remove) are no error; still saved.
    f.events.clear();
    EXPECT_EQ(run(values, 4), 0);
    EXPECT_TRUE(f.called("SavePolicy"));

    // Counts and the NULL array.
    EXPECT_EQ(run(nullptr, 2), -1);
    EXPECT_EQ(run(values, 0), -1);
    if (row.count == rows::Count::Int) {
      EXPECT_EQ(run(values, -1), -1);
    }
  }
}

// A batch of nulls only is decided by the row's empty-batch rule. Rejecting rows answer -1 and
// save nothing; the others answer 0 and save. Either way the list keeps its single entry.
TEST_F(ListRows, AllNullBatchesFollowTheirRow) {
  const char* none[] = {nullptr, nullptr};
  for (const auto& row : rows::kBatches) {
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    put_list(f, row.list, {"kept"});
    const int code = row.count == rows::Count::Int ? str_list_multi_change(f, row.list, row.edit, none, 2, row.empty)
                                                   : str_list_multi_change(f, row.list, row.edit, none, std::size_t{2},
                                                                           row.zero_count_rejected, row.empty);
    EXPECT_EQ(code, row.empty.reject ? -1 : 0);
    EXPECT_EQ(f.called("SavePolicy"), !row.empty.reject);
    EXPECT_EQ(stored(f, row.list), Texts{"kept"});
    // Rows without a line must log nothing at level 4.
    if (row.empty.line.empty()) {
      EXPECT_TRUE(f.syslog(4).empty());
      continue;
    }
    // The line comes before or after the choice of the scene file.
    const auto line = std::find(f.events.begin(), f.events.end(), "syslog 4 " + std::string(row.empty.line));
    const auto choice =
        std::find(f.events.begin(), f.events.end(), "LoadJson " + std::string(kCallerPolicyFile));
    ASSERT_NE(line, f.events.end());
    if (row.empty.reject) {
      EXPECT_EQ(choice, f.events.end());
    } else {
      ASSERT_NE(choice, f.events.end());
      EXPECT_EQ(line > choice, row.empty.line_after_scene_file);
    }
  }
}

// Normalising batches are all or nothing: one missing path makes the whole call -1, with no save
// and no audit record, though the other path exists.
TEST_F(ListRows, NormalisedBatchesSaveNothingWhenOnePathCannotBeAdded) {
  for (const auto& row : rows::kBatches) {
    if (row.list.form != PathForm::Normalised) continue;
    SCOPED_TRACE(row.name);
    FakeServices f = seeded();
    const std::string file = tree.path("file"), missing = tree.path("gone");
    const char* values[] = {file.c_str(), missing.c_str()};
    const int code = row.count == rows::Count::Int
                         ? str_list_multi_change(f, row.list, row.edit, values, 2, row.empty)
                         : str_list_multi_change(f, row.list, row.edit, values, std::size_t{2}, false, row.empty);
    EXPECT_EQ(code, -1);
    EXPECT_FALSE(f.called("SavePolicy"));
    EXPECT_TRUE(f.audits.empty());
  }
}

// ---- values the policy cannot hold ----

// The generator writes a list value between double quotes with its line feeds
// and carriage returns as blanks, and the values of a func list joined by ","
// within one quoted text; such a value would be stored as given and enforced
// as another. Every export that would store one answers -1 with nothing saved
// and no audit record; a batch that holds one among good values is refused
// whole. A value the policy holds as it is gets stored by the same exports.
class PolicyValues : public ListRows {
 protected:
  void SetUp() override {
    ListRows::SetUp();
    // Creates files whose names hold a line feed, a carriage return, both, and a comma.
    // Normalising lists then accept them as existing paths and the refusal is the only reason left
    // to turn them down.
    for (const char* name : {"a\nb", "a\rb", "a\r\nb", "a,b"}) std::ofstream(tree.path(name)) << "x";
  }

  // Every list seeded empty, the self-protection scene, the exceptions'
  // resource protected, and a process for each value.
  FakeServices prepared() {
    // Starts from the seeded services and names the self-protection scene. It adds the programs
    // and packages variables of each self-protection row only where absent, since rows may share
    // them.
    FakeServices f = seeded();
    auto& self = f.scenes[std::string(scene::kSelfProtectScene.scene_json)];
    self.scene = "pexar_self_protect";
    for (const auto& row : rows::kSelfProtectChanges) {
      for (const StrList* l : {&row.lists->programs, &row.lists->packages}) {
        auto& module = module_at(self, l->variable);
        if (module.find_variable(variable_name(*l)) == nullptr)
          module.variables.push_back(testing::text_list(variable_name(*l), kind_of(l->kind), {}));
      }
    }
    // Both protect lists hold kGuarded, which gives the exception exports a protected resource to
    // attach exceptions to.
    put_list(f, rows::list::FileProtect, {kGuarded});
    put_list(f, rows::list::TaskProtect, {kGuarded});
    return f;
  }

  // The value `v` as a running program, and a module file that declares it as
  // its name.
  int process_of(const std::string& v) {
    // Each call registers a fresh pid, counting up from 101, whose program is the given text.
    procs.add(++last_pid, v);
    return last_pid;
  }
  std::string module_named(const std::string& v) {
    // Numbered file names keep each module file distinct. The modinfo carries a license and the
    // value as the module's name, which add_by_path then stores.
    const std::string path = tree.path("m" + std::to_string(++last_module) + ".ko");
    const auto bytes = kmodctl::testing::module_with_modinfo(kmodctl::testing::entries({"license=GPL", "name=" + v}));
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The exceptions of the guarded resource in a module ("filectl", "taskctl").
  static void put_exceptions(FakeServices& f, const std::string& module, Texts values) {
    // The exception variable lives directly under the named module of the default scene, under the
    // encoded name for kGuarded, and holds PathPackage texts; any old one is replaced.
    auto& variables = f.scenes[kScene].modules[module].variables;
    const std::string name = encode_exception_var_name(module, kGuarded);
    std::erase_if(variables, [&](const scene::Variable& v) { return v.name == name; });
    variables.push_back(
        scene::Variable{name, scene::VariableTypes::make<scene::VariableKind::PathPackage>(std::move(values))});
  }
  static Texts stored_exceptions(FakeServices& f, const std::string& module) {
    const auto* variable =
        f.scenes[kScene].modules[module].find_variable(encode_exception_var_name(module, kGuarded));
    // A missing exception variable reads as an empty list.
    return variable == nullptr ? Texts{} : *variable->value.text_list();
  }

  // A family: how it stores the value `v` (with `good` beside it in a batch),
  // and how the test puts texts into, and reads, the list it stores into.
  struct Family {
    std::string what;
    // Runs the export with v and returns its code; batch families put the good value before v.
    std::function<int(FakeServices&, const std::string& v)> store;
    std::function<void(FakeServices&, Texts)> seed;
    std::function<Texts(FakeServices&)> listed;
    bool batch = false;
    // Only such families join values with "," and so must also refuse a comma.
    bool func_text = false;   // the values go into a rule's func text
    // The refusal log and the listed text both carry this prefix, e.g. "pkg-".
    std::string prefix = {};  // put before the value by the family
  };

  // Every export that would store a value, 40 families.
  std::vector<Family> families() {
    std::vector<Family> out;
    // Builds the seed and read pair for a list, with an optional scene-file override for lists
    // outside their usual file.
    auto on = [](const StrList& list, std::string file = {}) {
      return std::pair{[list, file](FakeServices& f, Texts values) {
                         put_list(f, list, std::move(values), {}, file);
                       },
                       [list, file](FakeServices& f) { return stored(f, list, file); }};
    };
    auto add = [&](std::string what, auto store, std::pair<std::function<void(FakeServices&, Texts)>,
                                                           std::function<Texts(FakeServices&)>> place,
                   bool batch = false, bool func_text = false, std::string prefix = {}) {
      out.push_back({std::move(what), std::move(store), std::move(place.first), std::move(place.second), batch,
                     func_text, std::move(prefix)});
    };
    // Single adds of plain lists; only the exectl permissive exclude row writes into a func text.
    for (const auto& row : rows::kChanges) {
      if (row.edit != Edit::Add) continue;
      add(std::string(row.name),
          [&row](FakeServices& f, const std::string& v) { return str_list_change(f, row.list, Edit::Add, v.c_str()); },
          on(row.list), false, row.name == "exectl_add_exclude_file_for_permissive");
    }
    for (const auto& row : rows::kBatches) {
      if (row.edit != Edit::Add) continue;
      // Batch adds pair the good value with the tested one, so a refusal must reject values that
      // would otherwise be stored.
      add(std::string(row.name) + " (the whole batch)",
          [&row, this](FakeServices& f, const std::string& v) {
            const char* values[] = {good.c_str(), v.c_str()};
            return row.count == rows::Count::Int
                       ? str_list_multi_change(f, row.list, Edit::Add, values, 2, row.empty)
                       : str_list_multi_change(f, row.list, Edit::Add, values, std::size_t{2},
                                               row.zero_count_rejected, row.empty);
          },
          on(row.list), true);
    }
    add("netctl_add_path_or_pkg_to_no_alarm, path",
        [](FakeServices& f, const std::string& v) { return pair_list_change(f, rows::kNoAlarm, Edit::Add, v.c_str()); },
        on(rows::kNoAlarm.path_list));
    // The "pkg-" prefix keeps the first byte from being "/", which routes the value to the package
    // list.
    add("netctl_add_path_or_pkg_to_no_alarm, package",
        [](FakeServices& f, const std::string& v) {
          return pair_list_change(f, rows::kNoAlarm, Edit::Add, ("pkg-" + v).c_str());
        },
        on(rows::kNoAlarm.package_list), false, false, "pkg-");
    for (const auto& row : rows::kAdminChanges) {
      if (row.edit != Edit::Add) continue;
      const bool deny_all = row.name == "admctl_add_path_for_deny_all_user";
      // The deny-all row reaches only its own index; the user row covers indexes 0 to 3.
      for (std::uint32_t index = deny_all ? rows::kDenyAllIndex : 0; index < 4; ++index) {
        add(std::string(row.name) + " " + std::to_string(index),
            [&row, index](FakeServices& f, const std::string& v) {
              return indexed_list_change(f, row, index, v.c_str());
            },
            on(row.lists->lists[index]));
      }
    }
    for (const auto& row : rows::kSelfProtectChanges) {
      if (row.edit != Edit::Add) continue;
      // Type 1 stores into the row's programs list and type 3 into its packages list, both in the
      // row's own scene file.
      for (unsigned type : {1u, 3u}) {
        add(std::string(row.name) + " type " + std::to_string(type),
            [&row, type](FakeServices& f, const std::string& v) { return typed_list_change(f, row, type, v.c_str()); },
            on(type == 1 ? row.lists->programs : row.lists->packages, std::string(row.lists->scene_file)));
      }
    }
    const auto& by_pid = rows::find(rows::kByPidChanges, "taskctl_add_by_pid");
    const auto& by_pids = rows::find(rows::kByPidChanges, "taskctl_multi_add_by_pid");
    add("taskctl_add_by_pid",
        [&](FakeServices& f, const std::string& v) {
          // The by-pid exports read the program of a process registered through process_of.
          return str_list_change_by_pid(f, by_pid.list, Edit::Add, process_of(v), procs.opener());
        },
        on(by_pid.list));
    add("taskctl_multi_add_by_pid (the whole batch)",
        [&](FakeServices& f, const std::string& v) {
          const int pids[] = {process_of(good), process_of(v)};
          return str_list_multi_change_by_pid(f, by_pids.list, Edit::Add, pids, 2, procs.opener());
        },
        on(by_pids.list), true);
    add("kmodctl_add_by_path",
        [&](FakeServices& f, const std::string& v) { return kmodctl::add_by_path(f, module_named(v).c_str()); },
        on(rows::list::KmodProtect));
    for (const ExceptionFamily* family : {&kFilectlExceptions, &kTaskctlExceptions}) {
      const std::string module(module_type_name(family->module));
      auto place = std::pair{[module](FakeServices& f, Texts values) {
                               put_exceptions(f, module, std::move(values));
                             },
                             [module](FakeServices& f) { return stored_exceptions(f, module); }};
      add(module + "_exception_add",
          [family](FakeServices& f, const std::string& v) {
            const char* value = v.c_str();
            // A single exception for kGuarded under the family's module.
            return exception_edit(f, *family, Edit::Add, 1, kGuarded, 0, CValues::one(value));
          },
          place);
      add(module + "_exception_multi_add (the whole batch)",
          [family, this](FakeServices& f, const std::string& v) {
            const char* values[] = {good.c_str(), v.c_str()};
            return exception_edit(f, *family, Edit::Add, 1, kGuarded, 0, CValues::many(values, 2));
          },
          place, true);
      if (family->module == ModuleType::Taskctl) {
        add("taskctl_exception_add_by_pid",
            [&](FakeServices& f, const std::string& v) {
              const char* value = v.c_str();
              // The by-pid exception names the guarded resource through a process whose program is
              // kGuarded.
              return exception_edit_by_pid(f, Edit::Add, process_of(kGuarded), 0, CValues::one(value),
                                           procs.opener());
            },
            place);
      }
    }
    return out;
  }

  static constexpr const char* kGuarded = "/srv/guarded";
  // An existing file, which both verbatim and normalising lists store as it is.
  const std::string good = tree.path("file");
  // Processes are rooted in the test tree. last_pid and last_module give each process and module
  // file a fresh number.
  testing::FakeProcesses procs{fs::path(tree.path("."))};
  int last_pid = 100;
  int last_module = 0;
};

TEST_F(PolicyValues, EveryExportThatWouldStoreAValueRefusesWhatThePolicyCannotHold) {
  // The values, and the line each refusal logs (line breaks written as \n, \r).
  struct Value {
    std::string text;
    std::string logged;
    bool in_func_text_only;  // refused only where the values are joined by ","
  };
  const std::string root = tree.path("");
  const Value values[] = {
      {tree.path("a\nb"), root + "a\\nb", false},
      {tree.path("a\rb"), root + "a\\rb", false},
      {tree.path("a\r\nb"), root + "a\\r\\nb", false},
      {tree.path("a,b"), root + "a,b", true},
  };
  const auto all = families();
  // The test expects the family count to stay at 40.
  EXPECT_EQ(all.size(), 40u);
  for (const Family& family : all) {
    for (const Value& value : values) {
      // Line breaks are refused everywhere; the comma only where values are joined into a func
      // text.
      const bool refused = !value.in_func_text_only || family.func_text;
      SCOPED_TRACE(family.what + ": " + value.logged);
      FakeServices f = prepared();
      // Snapshot of every scene, so a refusal can be checked to leave them exactly as they were.
      const auto before = f.scenes;
      EXPECT_EQ(family.store(f, value.text), refused ? -1 : 0);
      if (refused) {
        EXPECT_EQ(f.scenes, before);
        EXPECT_FALSE(f.called("SaveJson"));
        EXPECT_FALSE(f.called("SavePolicy"));
        EXPECT_TRUE(f.audits.empty());
        // The log line carries the family's prefix, e.g. "pkg-" followed by the escaped path for
        // the package family.
        EXPECT_TRUE(f.logged("value refused, the policy cannot hold it: " + family.prefix + value.logged));
      } else {
        EXPECT_TRUE(f.called("SavePolicy"));
      }
    }
  }
}

// The refusal concerns what would be newly stored, so the test for a listed
// value comes first: adding a value the list holds already answers -2 as for
// any listed value, whatever it holds, and a batch passes it over and stores
// the rest. Nothing the policy cannot hold is stored anew.
TEST_F(PolicyValues, AListedValueIsAnsweredAsListedBeforeAnyRefusal) {
  // Each family is seeded with the value already listed. A single store answers -2 with the scenes
  // unchanged and only level-3 records. A batch answers 0 and appends the good value after the
  // listed one. Neither logs a refusal.
  const std::vector<std::string> values = {tree.path("a\nb"), tree.path("a\rb"), tree.path("a\r\nb"),
                                           tree.path("a,b")};
  for (const Family& family : families()) {
    for (const std::string& value : values) {
      // Non-func lists hold a comma as it is, so there is no refusal to test there.
      if (value.find(',') != std::string::npos && !family.func_text) continue;  // held as it is elsewhere
      const std::string listed = family.prefix + value;
      SCOPED_TRACE(family.what + ": " + policygen::declaration_escape(listed));
      FakeServices f = prepared();
      family.seed(f, {listed});
      const auto before = f.scenes;
      if (family.batch) {
        EXPECT_EQ(family.store(f, value), 0);
        EXPECT_EQ(family.listed(f), (Texts{listed, good}));
        EXPECT_TRUE(f.called("SavePolicy"));
      } else {
        EXPECT_EQ(family.store(f, value), -2);
        EXPECT_EQ(f.scenes, before);
        EXPECT_FALSE(f.called("SavePolicy"));
        for (const auto& record : f.audits) EXPECT_EQ(record.level, 3);
      }
      EXPECT_FALSE(f.called("syslog 4 value refused"));
    }
  }
}

// A value stored before it was refused stays removable.
TEST_F(PolicyValues, AValueAlreadyStoredCanBeRemoved) {
  // A line-feed value put in place directly must still be removable by every remove row, leaving
  // only "seed".
  const std::string stored_before = tree.path("a\nb");
  for (const auto& row : rows::kChanges) {
    if (row.edit != Edit::Remove) continue;
    SCOPED_TRACE(row.name);
    FakeServices f = prepared();
    put_list(f, row.list, {"seed", stored_before});
    EXPECT_EQ(str_list_change(f, row.list, Edit::Remove, stored_before.c_str()), 0);
    EXPECT_EQ(stored(f, row.list), Texts{"seed"});
  }
}

// ---- getters ----

TEST_F(ListRows, GettersHandOutTheListOrNothing) {
  // Every getter row: an empty list gives null and leaves the count at 5. Three entries give a
  // three-element array freed with free_str_list. A null count pointer gives null. None saves or
  // audits.
  for (const auto& row : rows::kGetters) {
    SCOPED_TRACE(row.name);
    int count = 5;
    EXPECT_EQ(str_list_get(s, row.list, &count), nullptr);  // empty
    EXPECT_EQ(count, 5);
    put_list(s, row.list, {"a", "b", "c"});
    char** got = str_list_get(s, row.list, &count);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(got[2], "c");
    free_str_list(got, count);
    EXPECT_EQ(str_list_get(s, row.list, nullptr), nullptr);
    EXPECT_FALSE(s.called("Save"));
  }
  EXPECT_TRUE(s.audits.empty());
}

// Reads the export list, skipping blank lines and "#" lines. It gathers every row name plus the
// exists query, expects 71 distinct names, and requires each one exported with the pexar_scene_
// prefix.
TEST(ListRowTable, EveryRowIsAnExportAndEveryListHasItsOwnVariable) {
  std::ifstream in(PEXAR_EXPORT_LIST);
  std::set<std::string> exported;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') exported.insert(line);
  std::vector<std::string_view> names;
  for (const auto& r : rows::kChanges) names.push_back(r.name);
  for (const auto& r : rows::kBatches) names.push_back(r.name);
  for (const auto& r : rows::kGetters) names.push_back(r.name);
  for (const auto& r : rows::kValueGetters) names.push_back(r.name);
  for (const auto& r : rows::kNoAlarmChanges) names.push_back(r.name);
  for (const auto& r : rows::kAdminChanges) names.push_back(r.name);
  for (const auto& r : rows::kAdminGetters) names.push_back(r.name);
  for (const auto& r : rows::kSelfProtectChanges) names.push_back(r.name);
  for (const auto& r : rows::kByPidChanges) names.push_back(r.name);
  names.push_back("netctl_path_or_pkg_exists_in_no_alarm");
  EXPECT_EQ(names.size(), 71u);
  EXPECT_EQ(std::set<std::string_view>(names.begin(), names.end()).size(), names.size());
  for (auto name : names) EXPECT_TRUE(exported.count("pexar_scene_" + std::string(name))) << name;
  // The lists' variable paths lead into their own module.
  for (const auto& r : rows::kGetters)
    EXPECT_EQ(split_variable_path(r.list.variable).modules, module_keys(r.list.module)) << r.name;
}

// ---- the query of a scene read as a JSON document ----

TEST(SceneValueQuery, FirstVariableOfThatNameThatHasAValueUnderNestedModules) {
  // Under exectl.scripts, the first "x" has no value and is passed over. The third "x" is taken
  // and its non-string entries are dropped, giving a and c; the fourth is never reached. Paths
  // that stop short or name another module find nothing.
  const auto doc = nlohmann::json::parse(R"({"modules": {"exectl": {"modules": {"scripts": {"variables": [
      {"name": "x", "value": {"type": "path"}},
      {"name": "y", "value": {"type": "path", "value": ["no"]}},
      {"name": "x", "value": {"type": "path", "value": [1, "a", {"b": 2}, "c"]}},
      {"name": "x", "value": {"type": "path", "value": ["later"]}}]}}}}})");
  const std::vector<std::string_view> scripts{"exectl", "scripts"};
  ASSERT_NE(variable_value(doc, scripts, "x"), nullptr);
  EXPECT_EQ(*variable_texts(doc, scripts, "x"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(variable_value(doc, {"exectl"}, "x"), nullptr);
  EXPECT_EQ(variable_value(doc, {}, "x"), nullptr);
  EXPECT_EQ(variable_value(doc, {"exectl", "other"}, "x"), nullptr);
  EXPECT_EQ(variable_texts(doc, scripts, "z").error().short_form(), "Variable z not found");
}

// ---- access-control readers ----

class ValueReaders : public ListRows {
 protected:
  // The first two value-getter rows: the accessctl callers and callees.
  const ValueListRow& callers = rows::kValueGetters[0];
  const ValueListRow& callees = rows::kValueGetters[1];
  // The default scene as a document, with the callee list replaced.
  nlohmann::json document_with(nlohmann::json variables) {
    // Loads the default scene as JSON and replaces its accessctl variables.
    auto doc = *s.load_json_value(kScene);
    doc["modules"]["accessctl"]["variables"] = std::move(variables);
    return doc;
  }
};

TEST_F(ValueReaders, TextsOfTheFirstVariableOfThatNameWhateverItsTag) {
  // A plain read through the seeded scene comes back in stored order.
  put_list(s, callers.list, {"/usr/bin/a", "/usr/bin/b"});
  int count = 0;
  char** got = value_list_get(s, callers, &count);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(got[1], "/usr/bin/b");
  free_str_list(got, count);

  // Two file_list variables. The first is taken although its tag is username; its number and null
  // entries are dropped, leaving x and y, and the second variable is ignored.
  s.json_files[kScene] = document_with(nlohmann::json::parse(R"([
    {"name": "file_list", "value": {"type": "username", "value": ["x", 3, "y", null]}},
    {"name": "file_list", "value": {"type": "path", "value": ["z"]}}])"));
  s.events.clear();
  got = value_list_get(s, callees, &count);
  ASSERT_NE(got, nullptr);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(got[0], "x");
  EXPECT_STREQ(got[1], "y");
  free_str_list(got, count);
  EXPECT_TRUE(s.audits.empty());
  // One load, read as a document: the scene model would refuse these variables.
  EXPECT_EQ(std::count(s.events.begin(), s.events.end(), "LoadJson " + kScene), 1);
}

TEST_F(ValueReaders, CountSaysWhatWentWrong) {
  struct Case {
    const char* variables;  // the accessctl variables; "" for a document that is no scene
    int count;              // 77: untouched
    const char* line;       // "" none
  };
  // Case by case: an empty array or one without strings gives count 0. A missing name, a non-array
  // value or a document that is no scene gives -100 with the logged line. A string with an
  // embedded NUL leaves the count untouched and logs nothing.
  const Case cases[] = {
      {R"([{"name": "file_list", "value": {"type": "path", "value": []}}])", 0, ""},
      {R"([{"name": "file_list", "value": {"type": "path", "value": [1, 2]}}])", 0, ""},
      {R"([{"name": "app_list", "value": {"type": "path", "value": ["a"]}}])", -100,
       "failed to get accessctl all callee: when getting accessctl: Variable file_list not found"},
      {R"([{"name": "file_list", "value": {"type": "text", "value": "a"}}])", -100,
       "failed to get accessctl all callee: when getting accessctl: Variable file_list not found"},
      {R"([{"name": "file_list", "value": {"type": "path", "value": ["a\u0000b"]}}])", 77, ""},
      {"", -100, "failed to get accessctl all callee: when getting accessctl: Variable file_list not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variables);
    FakeServices f = seeded();
    f.json_files[kScene] = std::string(c.variables).empty() ? nlohmann::json::parse(R"({"not": "a scene"})") : [&] {
      auto doc = *f.load_json_value(kScene);
      doc["modules"]["accessctl"]["variables"] = nlohmann::json::parse(c.variables);
      return doc;
    }();
    int count = 77;
    EXPECT_EQ(value_list_get(f, callees, &count), nullptr);
    EXPECT_EQ(count, c.count);
    if (std::string(c.line).empty()) {
      for (const auto& l : f.syslog(4)) EXPECT_EQ(l.rfind("failed to get accessctl", 0), std::string::npos) << l;
    } else {
      EXPECT_TRUE(f.logged(c.line));
    }
  }
  // A load the daemon refuses, and a scene file that cannot be chosen.
  s.failures.emplace("LoadJson " + kScene, Error(SceneError::load_json_failed(kScene, "denied")));
  int count = 77;
  EXPECT_EQ(value_list_get(s, callers, &count), nullptr);
  EXPECT_EQ(count, -100);
  EXPECT_TRUE(s.logged("failed to get accessctl all caller: when loading target list: failed to load json from " +
                       kScene + ": denied"));
  s.failures.emplace("LoadJson " + std::string(kCallerPolicyFile), Error::foreign("no bus"));
  EXPECT_EQ(value_list_get(s, callers, &count), nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(value_list_get(s, callers, nullptr), nullptr);
}

// ---- network no-alarm lists ----

class NoAlarm : public ListRows {
 protected:
  // Shorthands for the no-alarm add, remove and query on the shared services, and readers for its
  // two lists.
  int add(const char* v) { return pair_list_change(s, rows::kNoAlarm, Edit::Add, v); }
  int remove(const char* v) { return pair_list_change(s, rows::kNoAlarm, Edit::Remove, v); }
  int has(const char* v) { return pair_list_has(s, rows::kNoAlarm, v); }
  Texts paths() { return stored(s, rows::kNoAlarm.path_list); }
  Texts packages() { return stored(s, rows::kNoAlarm.package_list); }
};

// A leading "/" chooses the path list; anything else, the empty text included, goes to the package
// list, and the audit object follows the list. Each case runs add, query, duplicate add, remove,
// query and a second remove.
TEST_F(NoAlarm, TheFirstByteChoosesTheListForAllThree) {
  struct Case {
    const char* value;
    bool path_list;
  };
  for (const Case& c :
       {Case{"/usr/bin/ping", true}, Case{"iputils", false}, Case{"bin/tool", false}, Case{"", false}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(add(c.value), 0);
    EXPECT_EQ(c.path_list ? paths() : packages(), Texts{c.value});
    EXPECT_EQ(s.audits.back().obj, c.path_list ? "netctl path" : "netctl pkg");
    EXPECT_EQ(has(c.value), 1);
    EXPECT_EQ(add(c.value), -2);
    EXPECT_EQ(s.audits.back().level, 3);
    EXPECT_EQ(s.audits.back().op, "Add");
    EXPECT_EQ(remove(c.value), 0);
    EXPECT_EQ(s.audits.back().op, "Remove");
    EXPECT_EQ(has(c.value), 0);
    EXPECT_EQ(remove(c.value), -3);
  }
}

TEST_F(NoAlarm, TheQuestionComparesExactTextAndAnswersZeroForFailures) {
  ASSERT_EQ(add("/usr/bin/ping"), 0);
  s.events.clear();
  // The query compares exact text: a trailing slash or other case is not a match.
  EXPECT_EQ(has("/usr/bin/ping/"), 0);
  EXPECT_EQ(has("/USR/bin/ping"), 0);
  EXPECT_EQ(has(nullptr), -1);
  // A malformed text gives -100 from the query and 1 from a change.
  EXPECT_EQ(has("\xC3("), -100);  // never 1 for a failure
  EXPECT_EQ(add("\xC3("), 1);     // a change keeps the root-cause rule

  // None of the failures below adds a level-4 line: a missing variable, a value that is no array,
  // a refused scene load. Each answers 0.
  const auto lines = s.syslog(4).size();
  module_at(s.scenes[kScene], "netctl.x").variables.clear();
  EXPECT_EQ(has("/usr/bin/ping"), 0);
  s.json_files[kScene] = nlohmann::json::parse(R"({"modules": {"netctl": {"variables": [
      {"name": "netctl_not_alarm_list", "value": {"type": "path", "value": "/usr/bin/ping"}}]}}})");
  EXPECT_EQ(has("/usr/bin/ping"), 0);
  s.failures.emplace("LoadJson " + kScene, Error::foreign("no bus"));
  EXPECT_EQ(has("/usr/bin/ping"), 0);
  EXPECT_EQ(s.syslog(4).size(), lines);  // none of these is logged
  // Only a failure loading the caller policy file is logged, still answering 0.
  s.failures.emplace("LoadJson " + std::string(kCallerPolicyFile), Error(SceneError::load_json_failed(std::string(kCallerPolicyFile), "gone")));
  EXPECT_EQ(has("/usr/bin/ping"), 0);
  EXPECT_EQ(s.syslog(4).back(), "error when getting policy_path by caller: failed to load json from " +
                                    std::string(kCallerPolicyFile) + ": gone");
  s.program = std::string("/usr/bin/pexar-monitor");
  s.env_names.push_back("LD_AUDIT");
  // The flagged program with LD_AUDIT set gives -4 before any permission query.
  EXPECT_EQ(has("/usr/bin/ping"), -4);
  EXPECT_FALSE(s.called("TdvGetPermissionBypid"));  // the question needs no permission
}

// ---- admin command lists ----

class Admin : public ListRows {
 protected:
  // Rows by position in the admin tables; at reads an admin command list from the global scene.
  const IndexedChangeRow& add_deny = rows::kAdminChanges[0];
  const IndexedChangeRow& remove_deny = rows::kAdminChanges[1];
  const IndexedChangeRow& add_user = rows::kAdminChanges[2];
  const IndexedChangeRow& remove_user = rows::kAdminChanges[3];
  const IndexedGetRow& get_deny = rows::kAdminGetters[0];
  const IndexedGetRow& get_user = rows::kAdminGetters[1];
  Texts at(std::uint32_t index) { return stored(s, rows::list::AdminCommands[index]); }
};

TEST_F(Admin, EveryIndexEditsItsListOfTheGlobalScene) {
  // The caller's own entry names another scene; the lists stay global.
  s.callers->scene.push_back(testing::entry("tool", {"/usr/bin/some-client"}, "/etc/pexar-scene/scene/other.json"));
  for (std::uint32_t index = 0; index < 4; ++index) {
    SCOPED_TRACE(index);
    const std::string cmd = "/usr/bin/cmd" + std::to_string(index);
    EXPECT_EQ(indexed_list_change(s, add_user, index, cmd.c_str()), 0);
    EXPECT_EQ(at(index), Texts{cmd});
    EXPECT_EQ(s.audits.back().obj, "admctl path");
    EXPECT_EQ(indexed_list_change(s, add_user, index, cmd.c_str()), -2);
    EXPECT_EQ(s.audits.back().level, 3);
  }
  // The deny-all index reaches the same list as user index 3, so cmd3 is already there.
  EXPECT_EQ(indexed_list_change(s, add_deny, rows::kDenyAllIndex, "/usr/bin/cmd3"), -2);  // the same list
  const auto audits = s.audits.size();
  EXPECT_EQ(indexed_list_change(s, remove_deny, rows::kDenyAllIndex, "/usr/bin/cmd3"), 0);
  EXPECT_EQ(indexed_list_change(s, remove_user, 0, "/usr/bin/absent"), -3);
  EXPECT_EQ(s.audits.size(), audits);  // removals send no record
  EXPECT_FALSE(s.called("LoadJson /etc/pexar-scene/scene/other.json"));
}

TEST_F(Admin, AnIndexOutOfRangeIsRefusedAfterThePermissionTest) {
  // An out-of-range index passes argument and permission checks, loads the caller policy file and
  // then fails with -1. The level-3 record comes just before the level-4 log line, and nothing is
  // saved.
  for (std::uint32_t index : {4u, 0xFFFFFFFFu}) {
    for (const IndexedChangeRow* row : {&add_user, &remove_user}) {
      s.events.clear();
      EXPECT_EQ(indexed_list_change(s, *row, index, "/usr/bin/x"), -1);
      EXPECT_EQ(s.events.back(), "syslog 4 error when loading module json path");
      EXPECT_EQ(s.events[s.events.size() - 2], std::string("PexarLogV2ForScene 3 | ") + (row->edit == Edit::Add ? "Add" : "Remove") +
                                                   " | admctl path | loading module json path failed");
      EXPECT_TRUE(s.called("LoadJson " + std::string(kCallerPolicyFile)));
      EXPECT_FALSE(s.called("SavePolicy"));
    }
  }
  // Arguments are checked first, without a record.
  const auto audits = s.audits.size();
  EXPECT_EQ(indexed_list_change(s, add_user, 9, nullptr), -1);
  EXPECT_EQ(indexed_list_change(s, add_user, 9, "\xFF"), 1);
  s.egid = 1000;  // not authorised
  EXPECT_EQ(indexed_list_change(s, add_user, 9, "/usr/bin/x"), -4);
  EXPECT_EQ(s.audits.size(), audits);
}

// A read is audited after it happens. An empty list succeeds with level 1 and hands out null,
// count untouched; a filled deny-all list hands out its entry with a success message.
TEST_F(Admin, GettersAuditTheReadAfterItWithItsOutcome) {
  int count = 5;
  s.events.clear();
  EXPECT_EQ(indexed_list_get(s, get_user, 2, &count), nullptr);  // empty list: read, nothing to hand out
  EXPECT_EQ(count, 5);
  EXPECT_EQ(s.events.back(), "PexarLogV2ForScene 1 | Get | admctl policy | user policy success");
  put_list(s, rows::list::AdminCommands[3], {"/bin/rm"});
  char** got = indexed_list_get(s, get_deny, rows::kDenyAllIndex, &count);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_STREQ(got[0], "/bin/rm");
  free_str_list(got, count);
  EXPECT_EQ(s.audits.back().msg, "deny all policy success");

  // A read that fails is recorded as failed, after the load.
  auto& admctl = s.scenes[std::string(kGlobalSceneFile)].modules["admctl"];
  // With the admctl variables gone the read fails, and the level-3 record names the missing
  // variable.
  admctl.variables.clear();
  s.events.clear();
  EXPECT_EQ(indexed_list_get(s, get_user, 1, &count), nullptr);
  EXPECT_EQ(s.events.back(), "PexarLogV2ForScene 3 | Get | admctl policy | Variable only_secadm_cmd_list not found, operation failed");

  s.events.clear();
  // An unknown index sets count to 1 and logs before its level-3 record.
  EXPECT_EQ(indexed_list_get(s, get_user, 9, &count), nullptr);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(s.events[s.events.size() - 2], "syslog 4 error when loading module json path");
  EXPECT_EQ(s.events.back(), "PexarLogV2ForScene 3 | Get | admctl | loading module json path failed");

  // A permission failure loading the caller policy file sets count to -4; a null count pointer
  // still gives null.
  s.failures.emplace("LoadJson " + std::string(kCallerPolicyFile), Error(SceneError::permission_denied()));
  EXPECT_EQ(indexed_list_get(s, get_user, 0, &count), nullptr);
  EXPECT_EQ(count, -4);
  EXPECT_EQ(indexed_list_get(s, get_user, 0, nullptr), nullptr);
}

}  // namespace
}  // namespace pexar::lib
