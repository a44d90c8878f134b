// The framework's device information: lines parsed field by field, devices merged,
// and the file read to its end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <pexar/devctl/device_info.hpp>

namespace pexar::lib::devctl {
namespace {

const std::string kDisk = "0000000800000000#12ab#cd34#Disk#Maker#0042#1-1:1.0#1#2";

struct Expected {
  int usb_type;
  unsigned first_id, second_id;
  int perm;
  std::string text1, text2, text3, prefix, name;
};

struct Case {
  const char* what;
  std::string text;
  std::vector<Expected> records;
};

void expect_record(const DeviceInfoRecord& r, const Expected& e, const char* what) {
  EXPECT_EQ(r.usb_type, e.usb_type) << what;
  EXPECT_EQ(r.first_id, e.first_id) << what;
  EXPECT_EQ(r.second_id, e.second_id) << what;
  EXPECT_EQ(r.perm, e.perm) << what;
  EXPECT_EQ(std::string(r.text1), e.text1) << what;
  EXPECT_EQ(std::string(r.text2), e.text2) << what;
  EXPECT_EQ(std::string(r.text3), e.text3) << what;
  EXPECT_EQ(std::string(r.prefix), e.prefix) << what;
  EXPECT_EQ(std::string(r.name), e.name) << what;
  EXPECT_EQ(r.reserved[0], 0) << what;
  EXPECT_EQ(r.reserved[1], 0) << what;
}

void expect_records(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto records = parse_device_info(c.text);
    ASSERT_EQ(records.size(), c.records.size()) << c.what;
    for (std::size_t i = 0; i < records.size(); ++i) expect_record(records[i], c.records[i], c.what);
  }
}

const Expected kDiskRecord{8, 0x12ab, 0xcd34, 2, "Disk", "Maker", "0042", "1-1", "Maker_Disk"};

Expected with(Expected e, int perm) {
  e.perm = perm;
  return e;
}

TEST(DeviceInfo, LinesAndTheirRecords) {
  const std::vector<Case> cases = {
      {"the example line", kDisk + "\n", {kDiskRecord}},
      {"a \\r before the break", kDisk + "\r\n", {kDiskRecord}},
      {"no final line break", "\n\n" + kDisk, {kDiskRecord}},
      {"class 3 is per_interface, unknown classes are usb",
       "00000003ffffffff#0001#0002#a#b#c#x:y#3#2\n000000ff00000000#0001#0002#a#b#c#x:y#1#1\n"
       "0000000C00000000#0001#0002#a#b#c#x:y#1#1\n",
       {{1, 1, 2, 5, "a", "b", "c", "x", "b_a"}, {17, 1, 2, 1, "a", "b", "c", "x", "b_a"},
        {0, 1, 2, 1, "a", "b", "c", "x", "b_a"}}},
      {"(null) texts", "0000000100000000#0001#0002#(null)#Maker#c#p:q#1#1\n0000000100000000#0003#0004#Disk#(null)#c#p:q#1#1",
       {{2, 1, 2, 1, "(null)", "Maker", "c", "p", "unknown"}, {2, 3, 4, 1, "Disk", "(null)", "c", "p", "Disk"}}},
      {"empty texts and hex in either case, other characters 0",
       "0000000e00000000#ABcd#zz1G####:x#1#1", {{13, 0xabcd, 0x0010, 1, "", "", "", "", "_"}}},
      {"multi-byte characters count as one",
       "000000\xc3\xa9" "8\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xe2\x82\xac" "00\xc3\xa9" "1#0002#\xc3\xa9#b#c#p:q#1#1",
       {{8, 0x0001, 2, 1, "\xc3\xa9", "b", "c", "p", "b_\xc3\xa9"}}},
      {"malformed lines are dropped",
       "\n#\n0000000800000000#12ab#cd34\n000000080000000#12ab#cd34#a#b#c#p:q#1#1\n"  // class too short
       "000000080000#000#12ab#cd34#a#b#c#p:q#1#1\n"                                // '#' in the class
       "0000000800000000#12ab#cd34#a#b#c#pq#1#1\n"                                 // no ':'
       "0000000800000000#12ab#cd34#a#b#c#pq:#1#1\n"                                // ':' only at the end
       "0000000800000000#12ab#cd34#a#b#c#p:q#2#1\n"                                // state A 2
       "0000000800000000#12ab#cd34#a#b#c#p:q#1#3\n"                                // state B 3
       "0000000800000000#12ab#cd34#a#b#c#p:q#1#\n"                                 // no state B
       "0000000800000000#12ab#cd34#a#b#p:q#1#1\n",                                 // a text missing
       {}},
      {"the character after a fixed field is skipped whatever it is",
       "0000000800000000-12ab+cd34#a#b#c#p:q#1!2 and more", {{8, 0x12ab, 0xcd34, 2, "a", "b", "c", "p", "b_a"}}},
      {"an empty file", "", {}},
  };
  expect_records(cases);
}

// A device chooses its own texts (product and maker names, serial): a '#' in them
// moves none of the framework's fields after them (split field, states). The
// texts themselves are split at their first two '#': one in the product name
// moves the maker, the serial and the display name.
TEST(DeviceInfo, TextsHoldingSeparatorsMoveNoFieldAfterThem) {
  const std::string head = "0000000800000000#12ab#cd34#";
  const std::string tail = "#1-1:1.0#1#2";  // perm 2
  const std::string other = "0000000800000000#0001#0002#a#b#c#2-2:1.0#3#2";  // another device, perm 5
  const Expected kOther{8, 1, 2, 5, "a", "b", "c", "2-2", "b_a"};
  expect_records({
      {"a text that fakes the fields after it",
       head + "Disk#Maker#0042#1-1:1.0#3#1#Maker#0042" + tail + "\n" + other,
       {{8, 0x12ab, 0xcd34, 2, "Disk", "Maker", "0042#1-1:1.0#3#1#Maker#0042", "1-1", "Maker_Disk"}, kOther}},
      {"a '#' in the serial", head + "Disk#Maker#00#42" + tail,
       {{8, 0x12ab, 0xcd34, 2, "Disk", "Maker", "00#42", "1-1", "Maker_Disk"}}},
      {"a '#' in the maker, the serial keeps the rest", head + "Disk#Ma#ker#0042" + tail,
       {{8, 0x12ab, 0xcd34, 2, "Disk", "Ma", "ker#0042", "1-1", "Ma_Disk"}}},
      {"a '#' in the product name moves the maker, the serial and the display name", head + "Di#sk#Maker#0042" + tail,
       {{8, 0x12ab, 0xcd34, 2, "Di", "sk", "Maker#0042", "1-1", "sk_Di"}}},
  });
}

// Every line feed ends a line, whatever follows it: a line that is read leniently
// (a class or an id with characters that are no hexadecimal digit) is a device of
// its own, each malformed line is dropped by itself, and a device whose text holds
// a line feed is cut there.
TEST(DeviceInfo, EveryLineFeedEndsALine) {
  const Expected kA{8, 1, 2, 1, "a", "b", "c", "p", "b_a"};
  expect_records({
      {"a class with a letter that is no digit", kDisk + "\n000000z800000000#0001#0002#a#b#c#p:q#1#1",
       {kDiskRecord, kA}},
      {"ids with letters that are no digits", kDisk + "\n0000000800000000#zz1G#Q00g#a#b#c#p:q#3#2\n",
       {kDiskRecord, {8, 0x0010, 0, 5, "a", "b", "c", "p", "b_a"}}},
      {"a short class field ends its line", kDisk + "\n00000008#0001#0002#a#b#c#p:q#1#1\n", {kDiskRecord}},
      {"malformed lines that would form a line together",
       "0000000800000000#12ab#cd34#Disk\nMaker#0042#1-1:1.0#1#2\n"
       "0000000800000000#0001#0002#a#b#c#p:q#1#1", {kA}},
      {"a device whose name holds a line feed is cut there",
       "0000000800000000#12ab#cd34#Super Fast USB Flash\nDrive Model X 2000 Edition#Maker#0042#1-1:1.0#1#2\n"
       "0000000800000000#0001#0002#a#b#c#p:q#1#1",
       {kA}},
      {"a name holding a line feed and a whole line",
       "0000000800000000#12ab#cd34#Disk\n0000000800000000#0001#0002#a#b#c#p:q#1#1#Maker#0042#1-1:1.0#1#2",
       {{8, 1, 2, 2, "a", "b", "c#p:q#1#1#Maker#0042", "1-1", "b_a"}}},
  });
}

TEST(DeviceInfo, LinesOfOneDeviceMergeTheirPermissionsByTheTable) {
  // The first line's states give the stored perm; the next line's states change it.
  struct Merge {
    const char* first_states;  // "A#B"
    const char* next_states;
    int perm;
  };
  const Merge merges[] = {
      {"3#1", "3#1", 1}, {"3#1", "1#2", 2}, {"3#1", "3#2", 5},  // stored 1
      {"1#2", "3#1", 1}, {"1#2", "1#2", 1}, {"1#2", "3#2", 1},  // stored 2
      {"3#2", "1#1", 2}, {"3#2", "1#2", 2}, {"3#2", "3#2", 5},  // stored 5
  };
  for (const Merge& m : merges) {
    const std::string text = "0000000800000000#12ab#cd34#Disk#Maker#0042#1-1:1.0#" + std::string(m.first_states) +
                             "\n0000000800000000#12ab#cd34#Other#Texts#9#2-2:1.0#" + m.next_states + "\n";
    const auto records = parse_device_info(text);
    ASSERT_EQ(records.size(), 1u);
    expect_record(records[0], with(kDiskRecord, m.perm), m.next_states);  // texts of the first line
  }
  // Another id or another class is another device; the file's order is kept.
  const auto records = parse_device_info("0000000800000000#0002#0001#a#b#c#p:q#1#1\n" + kDisk +
                                         "\n0000000300000000#12ab#cd34#a#b#c#p:q#1#1\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first_id, 2u);
  EXPECT_EQ(records[1].usb_type, 8);
  EXPECT_EQ(records[2].usb_type, 1);
}

TEST(DeviceInfo, LongTextsAreCutOnBytes) {
  const std::string text = "0000000800000000#12ab#cd34#" + std::string(200, 'a') + "#" + std::string(300, 'b') +
                           "#c#" + std::string(40, 'p') + ":x#1#1";
  const auto records = parse_device_info(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::string(records[0].text1), std::string(127, 'a'));
  EXPECT_EQ(std::string(records[0].text2), std::string(127, 'b'));
  EXPECT_EQ(std::string(records[0].prefix), std::string(29, 'p'));
  EXPECT_EQ(std::string(records[0].name), std::string(255, 'b'));
}

class DeviceInfoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/device-info-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string write(const std::string& text, const std::string& name = "device_info") {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(DeviceInfoFile, ReadToItsEndWithinTheLimit) {
  std::string big;
  while (big.size() < 100000) big += kDisk + "\n";
  auto text = read_device_info_text(write(big));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, big);
  EXPECT_EQ(read_device_info_text(write(std::string(kDeviceInfoLimit, '\n'))).value_or("x").size(), kDeviceInfoLimit);

  struct Bad {
    const char* what;
    std::string path;
    std::string chain;
  };
  const std::vector<Bad> bad = {
      {"missing", dir_ + "/none", "failed to read devctl info file: No such file or directory (os error 2)"},
      {"a directory", dir_, "failed to read devctl info file: Is a directory (os error 21)"},
      {"not UTF-8", write("abc\xff\n", "bad_utf8"), "failed to read devctl info file: stream did not contain valid UTF-8"},
      {"beyond the limit", write(std::string(kDeviceInfoLimit + 1, '\n'), "too_big"),
       "failed to read devctl info file: the file holds more than 1048576 bytes"},
  };
  for (const Bad& b : bad) {
    auto r = read_device_info_text(b.path);
    ASSERT_FALSE(r) << b.what;
    EXPECT_EQ(r.error().short_form(), b.chain) << b.what;
  }
}

TEST(DeviceInfo, SizeZeroFilesAreReadToTheirEnd) {
  // /proc files report a size of 0 as securityfs files do.
  auto text = read_device_info_text("/proc/self/status");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace pexar::lib::devctl
