// The C records of kid mode: layout, text fields, subjects read from records and
// the permission mask.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>

#include <pexar/kidctl/records.hpp>

#include "fake_services.hpp"
#include "kid_scenes.hpp"

namespace pexar::kidctl {
namespace {

using namespace lib::testing;
using scene::KidPermission;
using scene::PackageType;

TEST(KidRecords, LayoutIsTheCallersByteFormat) {
  struct Field {
    std::size_t offset, expected;
  };
  const Field fields[] = {
      {offsetof(KidSubjectRecord, subject_type), 0},          {offsetof(KidSubjectRecord, name), 4},
      {offsetof(KidSubjectRecord, readable_name), 4100},      {offsetof(KidSubjectRecord, package_type), 4228},
      {offsetof(KidPolicyRecord, subject_type), 0},           {offsetof(KidPolicyRecord, subject), 4},
      {offsetof(KidPolicyRecord, object), 4100},              {offsetof(KidPolicyRecord, permission), 8196},
      {offsetof(KidDeviceBlacklistRecord, subject_type), 0},  {offsetof(KidDeviceBlacklistRecord, subject), 4},
      {offsetof(KidDeviceBlacklistRecord, readable_name), 4100}, {offsetof(KidDeviceBlacklistRecord, object), 4228},
      {offsetof(KidDeviceBlacklistRecord, uid), 4232},
  };
  for (const auto& f : fields) EXPECT_EQ(f.offset, f.expected);
  EXPECT_EQ(sizeof(KidSubjectRecord), 4232u);
  EXPECT_EQ(sizeof(KidPolicyRecord), 8200u);
  EXPECT_EQ(sizeof(KidDeviceBlacklistRecord), 4236u);
  EXPECT_EQ(alignof(KidSubjectRecord), 4u);
  // An array of records is contiguous.
  KidPolicyRecord two[2];
  EXPECT_EQ(reinterpret_cast<char*>(&two[1]) - reinterpret_cast<char*>(&two[0]), 8200);
}

// Each length is filled into the 4096-byte object field over bytes preset to 0x7f. At most 4095
// bytes are kept and the last byte is always NUL, so lengths 4096 and 5000 both keep exactly 4095.
TEST(KidRecords, TextFieldsAreCutToTheFieldLessOneAndZeroFilled) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  for (const Case c : {Case{0, 0}, Case{4095, 4095}, Case{4096, 4095}, Case{5000, 4095}}) {
    const std::string object(c.length, 'o');
    KidPolicyRecord r;
    std::memset(&r, 0x7f, sizeof r);  // whatever was there is overwritten
    fill_record(scene::KidPolicy{"viewer", "alice", object, {KidPermission::Read}}, r);
    EXPECT_EQ(std::string(r.object, strnlen(r.object, sizeof r.object)), object.substr(0, c.kept)) << c.length;
    EXPECT_EQ(r.object[sizeof r.object - 1], '\0');
    // "viewer" is 6 bytes, so byte 6 of subject and every byte after it must be zero rather than
    // the 0x7f left by memset. The fill therefore zeroes the whole field, not only one terminator.
    EXPECT_EQ(r.subject[6], '\0');
    EXPECT_EQ(std::string(r.subject + 6, r.subject + sizeof r.subject), std::string(sizeof r.subject - 6, '\0'));
    // A list holding only Read gives mask 0x1.
    EXPECT_EQ(r.permission, 0x1u);
  }
  // A cut inside a multi-byte character keeps the bytes before the limit.
  KidSubjectRecord s;
  // The 128-byte readable_name keeps 127 bytes: the 126 'r' bytes plus only the first byte of the
  // three-byte character. The cut is by bytes, so it can leave an incomplete UTF-8 sequence at the
  // end.
  fill_record(package("p", std::string(126, 'r') + "图"), s);
  EXPECT_EQ(std::string(s.readable_name), std::string(126, 'r') + "\xe5");
  EXPECT_EQ(s.readable_name[127], '\0');
}

TEST(KidRecords, RecordsOfSubjectsPoliciesAndDevices) {
  KidSubjectRecord r;
  // An AppPath gives subject_type 1 even though "viewer" has no leading '/'. Its readable_name
  // stays all zero and package_type is 0.
  fill_record(path_app("viewer"), r);  // the variant decides, not the first character
  EXPECT_EQ(r.subject_type, 1);
  EXPECT_STREQ(r.name, "viewer");
  EXPECT_EQ(std::string(r.readable_name, 128), std::string(128, '\0'));
  EXPECT_EQ(r.package_type, 0);
  // An AppPackage gives subject_type 2, and its package type is written as 2 for System and 3 for
  // App.
  fill_record(package("org-app", "Viewer", PackageType::System), r);
  EXPECT_EQ(r.subject_type, 2);
  EXPECT_STREQ(r.readable_name, "Viewer");
  EXPECT_EQ(r.package_type, 2);
  fill_record(package("org-app", "Viewer", PackageType::App), r);
  EXPECT_EQ(r.package_type, 3);

  KidPolicyRecord p;
  // A policy's subject is plain text. The expected types show that a leading '/' gives 1 and any
  // other text, the empty string included, gives 2. An empty permission list gives mask 0.
  for (const auto& [subject, type] : std::vector<std::pair<std::string, int>>{{"viewer", 2}, {"/usr/bin/v", 1}, {"", 2}}) {
    fill_record(scene::KidPolicy{subject, "alice", "/home/alice/x", {}}, p);
    EXPECT_EQ(p.subject_type, type) << subject;
    EXPECT_EQ(p.permission, 0u);
  }

  KidDeviceBlacklistRecord d;
  std::memset(&d, 0x7f, sizeof d);
  // Microphone is written as object 2 and the path subject as type 1. readable_name is zeroed over
  // the 0x7f fill because a device entry carries no readable name.
  fill_record(scene::DeviceBlacklist{"/usr/bin/v", 1001, scene::DeviceResource::Microphone}, d);
  EXPECT_EQ(d.subject_type, 1);
  EXPECT_STREQ(d.subject, "/usr/bin/v");
  EXPECT_EQ(std::string(d.readable_name, 128), std::string(128, '\0'));
  EXPECT_EQ(d.object, 2);
  EXPECT_EQ(d.uid, 1001u);

  // One block of exactly as many records; none for an empty list.
  std::vector<scene::App> apps{path_app("a"), package("b")};
  // The block is one heap allocation that the caller releases with std::free. An empty list gives
  // nullptr rather than a zero-length block.
  auto* block = records_of<KidSubjectRecord>(apps);
  ASSERT_NE(block, nullptr);
  EXPECT_STREQ(block[1].name, "b");
  std::free(block);
  EXPECT_EQ(records_of<KidSubjectRecord>(std::vector<scene::App>{}), nullptr);
}

// On reading, package_type 3 becomes App and the other values shown here (7) become System. An
// unknown subject_type gives no app and logs nothing, while refused names and unterminated fields
// each log one level-4 line.
TEST(KidRecords, SubjectsFromRecords) {
  struct Case {
    KidSubjectRecord record;
    std::optional<scene::App> app;
    std::string line;  // the level-4 line, "" for none
  };
  const std::string long_name(4095, 'a');
  // The name is filled with 'a' across all 4096 bytes, so it holds no NUL. The reader must refuse
  // it instead of reading past the field.
  KidSubjectRecord no_nul = subject_record(2, "", "R", 3);
  std::memset(no_nul.name, 'a', sizeof no_nul.name);
  KidSubjectRecord readable_no_nul = subject_record(2, "app", "", 3);
  std::memset(readable_no_nul.readable_name, 'r', sizeof readable_no_nul.readable_name);
  // A readable name that is not UTF-8 is replaced by the package name, while an empty one stays
  // empty. A non-UTF-8 name is logged with its bad byte shown as U+FFFD.
  const Case cases[] = {
      {subject_record(2, "org-app_1", "Viewer", 7), package("org-app_1", "Viewer", PackageType::System), ""},
      {subject_record(2, "org-app_1", "Viewer", 3), package("org-app_1", "Viewer", PackageType::App), ""},
      {subject_record(1, "viewer"), path_app("viewer"), ""},
      {subject_record(2, "应用", "Viewer\xff", 3), package("应用", "应用", PackageType::App), ""},  // readable not UTF-8
      {subject_record(2, long_name, "", 3), scene::App{scene::AppPackage{long_name, "", PackageType::App}}, ""},
      {subject_record(5, "viewer"), std::nullopt, ""},
      // A program path passes the path check; a blank or ".." does not, nor a
      // slash in a package name.
      {subject_record(1, "/usr/bin/viewer"), path_app("/usr/bin/viewer"), ""},
      {subject_record(1, "/opt/图片/viewer-2"), path_app("/opt/图片/viewer-2"), ""},
      {subject_record(1, "/usr/bin/my viewer"), std::nullopt,
       "invalid subject name with dangerous characters: '/usr/bin/my viewer'"},
      {subject_record(1, "/usr/bin/../sbin/x"), std::nullopt,
       "invalid subject name with dangerous characters: '/usr/bin/../sbin/x'"},
      {subject_record(2, "/usr/bin/viewer"), std::nullopt,
       "invalid subject name with dangerous characters: '/usr/bin/viewer'"},
      {subject_record(2, "org.example.viewer"), std::nullopt,
       "invalid subject name with dangerous characters: 'org.example.viewer'"},
      {subject_record(2, "bad\xff"), std::nullopt, "invalid subject name with dangerous characters: 'bad\xef\xbf\xbd'"},
      {no_nul, std::nullopt, "invalid subject record: name holds no NUL"},
      {readable_no_nul, std::nullopt, "invalid subject record: readable_name holds no NUL"},
  };
  for (const auto& c : cases) {
    FakeServices s;
    auto app = kid_app_from_record(s, c.record);
    // strnlen is bounded by the field size because some cases carry no NUL in name.
    EXPECT_EQ(app, c.app) << std::string(c.record.name, strnlen(c.record.name, 4096));
    const auto lines = s.syslog(4);
    if (c.line.empty()) {
      // front() is streamed only when the expectation fails, which happens only when lines is not
      // empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), c.line);
    }
  }
}

TEST(KidRecords, SubjectsFromBareNames) {
  // A type-1 name is taken without the path check that kid_app_from_record applies. For type 2 the
  // readable name is the name itself, and package type 3 gives App while 1 gives System. Subject
  // types 0 and 3 give nothing.
  EXPECT_EQ(kid_app_from_name("/usr/bin/v", 1, 3), path_app("/usr/bin/v"));  // not checked
  EXPECT_EQ(kid_app_from_name("p", 2, 3), package("p", "p", PackageType::App));
  EXPECT_EQ(kid_app_from_name("p", 2, 1), package("p", "p", PackageType::System));
  EXPECT_EQ(kid_app_from_name("p", 3, 3), std::nullopt);
  EXPECT_EQ(kid_app_from_name("p", 0, 3), std::nullopt);
}

// The cases fix the bits as Read 0x1, Write 0x10, Delete 0x100, Rename 0x1000 and Execute 0x10000.
// Bits outside these five are ignored when decoding.
TEST(KidRecords, PermissionMask) {
  using P = KidPermission;
  struct Case {
    std::uint32_t mask;
    std::vector<P> list;
  };
  const Case cases[] = {
      {0x11111, {P::Read, P::Write, P::Rename, P::Delete, P::Execute}},
      {0x1, {P::Read}},
      {0x10100, {P::Delete, P::Execute}},
      {0x0, {}},
      {0x2, {}},  // no permission's bit
      {0xffffffff, {P::Read, P::Write, P::Rename, P::Delete, P::Execute}},
  };
  for (const auto& c : cases) {
    // A decoded list comes in the order Read, Write, Rename, Delete, Execute, whatever the bit
    // order.
    EXPECT_EQ(kid_permissions_from_mask(c.mask), c.list) << std::hex << c.mask;
    // Re-encoding keeps only the five permission bits, so 0xffffffff gives back 0x11111 and 0x2
    // gives 0.
    EXPECT_EQ(kid_permission_mask(c.list), c.mask & 0x11111u) << std::hex << c.mask;
  }
  EXPECT_EQ(kid_permission_mask({P::Execute, P::Read, P::Read}), 0x10001u);  // order and repeats do not matter
}

}  // namespace
}  // namespace pexar::kidctl
