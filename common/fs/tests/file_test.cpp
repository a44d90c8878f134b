/*
 * Tests the pexar::fs writers and readers against a scratch directory that SetUp makes fresh for
 * each FsFile test and TearDown removes. Checks mostly compare file contents, modes, inode numbers
 * and error messages, and entries() confirms that no temporary name was left behind. Some cases
 * reach outside the scratch directory to /dev/null, /dev/zero and /proc/self/maps. Reads that
 * could block are first tried in a child process under a time limit.
 */
#include "pexar/fs/file.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <pexar/sandbox/testkit.hpp>

namespace stdfs = std::filesystem;
using pexar::fs::Follow;

class FsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and different tests apart. remove_all
    // first clears whatever a crashed earlier run left under the same name.
    dir_ = stdfs::temp_directory_path() /
           ("pexar-fs-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Counts every entry, dot-files included. The writer's temporaries start with a dot, so a
  // leftover one raises the count.
  size_t entries() const {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir_), {}));
  }
  stdfs::path dir_;
};

TEST_F(FsFile, AtomicWriteCreatesAndReplacesWholeFilesKeepingModeAndOwner) {
  auto p = path("a.json");
  // With umask 022, a new file's mode is 0666 less 022, which is 0644. The old mask is restored
  // straight after the write.
  mode_t mask = ::umask(022);
  ASSERT_TRUE(pexar::fs::write_file_atomic(p, "first"));
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(p), "first");

  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Changing the owner needs privilege, so this assertion fails when the test runs without it.
  ASSERT_EQ(::chown(p.c_str(), 1000, 1000), 0);
  ino_t before = st.st_ino;
  // The old file exists now, so the temporary starts at 0600 and then takes the old owner and the
  // old 0640 bits before the rename. The new inode number proves the file was replaced rather than
  // rewritten.
  ASSERT_TRUE(pexar::fs::write_file_atomic(p, "second, longer"));
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  EXPECT_EQ(slurp(p), "second, longer");
  // Empty data writes no bytes, yet the old content is still replaced.
  ASSERT_TRUE(pexar::fs::write_file_atomic(p, ""));
  EXPECT_EQ(slurp(p), "");
  EXPECT_EQ(entries(), 1u) << "no temporary file left";
}

TEST_F(FsFile, WritersRefuseSymbolicLinksAndLeaveTheirTargetsAlone) {
  auto target = path("target");
  std::ofstream(target) << "keep";
  stdfs::create_symlink(target, path("link"));
  stdfs::create_symlink(path("nowhere"), path("dangling"));
  for (const char* name : {"link", "dangling"}) {
    auto r = pexar::fs::write_file_atomic(path(name), "evil");
    ASSERT_FALSE(r) << name;
    // Both the live link and the dangling one fail with ELOOP, because fstatat does not follow the
    // link and sees it as a link.
    EXPECT_NE(r.error().message().find("(os error 40)"), std::string::npos);
    EXPECT_FALSE(pexar::fs::write_file_in_place(path(name), "evil", {.create = true})) << name;
  }
  EXPECT_EQ(slurp(target), "keep");
  // O_NOFOLLOW together with O_CREAT refuses the dangling link, so its target is never created.
  EXPECT_FALSE(stdfs::exists(path("nowhere")));
  EXPECT_FALSE(pexar::fs::read_file(path("link"), Follow::No));
  EXPECT_EQ(*pexar::fs::read_file(path("link")), "keep");
  // Only target, link and dangling remain; no temporary was left.
  EXPECT_EQ(entries(), 3u);
}

TEST_F(FsFile, FailuresLeaveTheOldFileAndNoTemporary) {
  EXPECT_FALSE(pexar::fs::write_file_atomic(path("missing-dir/x"), "data"));
  stdfs::create_directory(path("sub"));
  EXPECT_FALSE(pexar::fs::write_file_atomic(path("sub"), "data")) << "a directory is not replaced";
  EXPECT_TRUE(stdfs::is_directory(path("sub")));
  // A trailing slash leaves the file name empty, so the call fails with EISDIR before anything is
  // opened.
  EXPECT_FALSE(pexar::fs::write_file_atomic(dir_.string() + "/", "data"));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsFile, InPlaceWriteKeepsTheInodeAndCreatesOnlyWhenAsked) {
  auto p = path("status");
  // Without create, a missing file fails with ENOENT.
  EXPECT_FALSE(pexar::fs::write_file_in_place(p, "1", {}));
  EXPECT_FALSE(stdfs::exists(p));
  ASSERT_TRUE(pexar::fs::write_file_in_place(p, "long old text", {.create = true}));
  struct stat a {}, b {};
  ASSERT_EQ(::stat(p.c_str(), &a), 0);
  // regular_only opens without O_TRUNC and truncates only after the type check. The shorter "new"
  // then shows that the old tail was cut.
  ASSERT_TRUE(pexar::fs::write_file_in_place(p, "new", {.regular_only = true}));
  ASSERT_EQ(::stat(p.c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(slurp(p), "new");
}

TEST_F(FsFile, InPlaceRegularOnlyRefusesFifosAndDevicesWithoutWaiting) {
  auto fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // None of these fails by waiting. The FIFO has no reader, so the nonblocking write open fails.
  // /dev/null fails the type check, and the directory cannot be opened for writing at all.
  for (const std::string& p : {fifo, std::string("/dev/null"), dir_.string()}) {
    auto r = pexar::fs::write_file_in_place(p, "x", {.regular_only = true});
    EXPECT_FALSE(r) << p;
  }
  // Without the flag a device is written as asked (the merge output may be one).
  EXPECT_TRUE(pexar::fs::write_file_in_place("/dev/null", "x", {}));
}

// Every read opens without blocking and takes only a bounded regular file.
TEST_F(FsFile, ReadRefusesFifosDevicesDirectoriesAndOversizedFiles) {
  auto fifo = path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto big = path("big");
  std::ofstream(big) << std::string(4096, 'x');
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"/dev/null", "not a regular file"},
      {dir_.string(), "Is a directory (os error 21)"},
      {big, "File too large (os error 27)"},
  };
  // A blocking open would hang the whole test, so each case first runs in a child with a 60-second
  // limit, then again here to check the message.
  for (const auto& c : cases) {
    // A read that waits for a writer never returns: tried first in a child.
    ASSERT_TRUE(pexar::sandbox::finishes_in_child([&] { (void)pexar::fs::read_file(c.path, Follow::Yes, 1024); },
                                                  std::chrono::seconds(60)))
        << c.path << ": the read blocked";
    auto r = pexar::fs::read_file(c.path, Follow::Yes, 1024);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  // The cap is exceeded only when the size is larger than max_size, so a cap equal to the size
  // succeeds.
  EXPECT_EQ(pexar::fs::read_file(big, Follow::Yes, 4096)->size(), 4096u);
  // A kernel file reports no size; the cap still holds while it is read.
  auto proc = pexar::fs::read_file("/proc/self/maps", Follow::Yes, 16);
  // The file reports size 0, which passes the fstat check. The buffer then grows while reading and
  // fails once more than 16 bytes have come in.
  ASSERT_FALSE(proc);
  EXPECT_EQ(proc.error(), pexar::Error::os(EFBIG));
}

// A file read after a header stays behind it; a failed read leaves the buffer
// as it was.
TEST_F(FsFile, ReadAppendKeepsWhatTheBufferHeld) {
  std::ofstream(path("f")) << "content of f";
  std::vector<std::uint8_t> out{1, 2, 3};
  ASSERT_TRUE(pexar::fs::read_file_append(path("f"), out, Follow::No));
  EXPECT_EQ(std::string(out.begin() + 3, out.end()), "content of f");
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 3), (std::vector<std::uint8_t>{1, 2, 3}));

  std::vector<std::uint8_t> kept{9};
  // The 12-byte file is refused at open against the cap of 4, before any room is made.
  auto too_big = pexar::fs::read_file_append(path("f"), kept, Follow::No, 4);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), pexar::Error::os(EFBIG));
  EXPECT_FALSE(pexar::fs::read_file_append(path("missing"), kept));
  // A kernel file reports no size: the cap is met while reading, and what was
  // read is taken back.
  auto capped = pexar::fs::read_file_append("/proc/self/maps", kept, Follow::Yes, 16);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), pexar::Error::os(EFBIG));
  // After each failure the buffer is resized back to its starting length.
  EXPECT_EQ(kept, std::vector<std::uint8_t>{9});
  // Read whole when no cap is met.
  std::vector<std::uint8_t> maps;
  // Uses the default cap of 64 MiB.
  ASSERT_TRUE(pexar::fs::read_file_append("/proc/self/maps", maps));
  EXPECT_GT(maps.size(), 0u);
}

TEST_F(FsFile, StaleTemporariesOfTheWriterAreRemovedAndNothingElse) {
  // A name is stale only in this exact form: a dot, a file name of at least one character,
  // ".tmp-", then six lower-case letters or digits. Each kept name breaks one part of that: an
  // upper-case suffix, five characters, no leading dot, seven characters, or no file name.
  const char* stale[] = {".a.json.tmp-abc123", ".sm.json.policy.tmp-zzzzzz"};
  const char* kept[] = {"a.json", ".a.json.tmp-ABC123", ".a.json.tmp-abc12", "a.json.tmp-abc123",
                        ".a.json.tmp-abc1234", ".tmp-abc123"};
  for (const char* n : stale) std::ofstream(path(n)) << "old";
  for (const char* n : kept) std::ofstream(path(n)) << "keep";
  // A directory and a link with valid temporary names survive, because only regular files are
  // unlinked.
  stdfs::create_directory(path(".d.tmp-abcdef"));
  stdfs::create_symlink(path("a.json"), path(".l.tmp-abcdef"));
  EXPECT_EQ(pexar::fs::remove_stale_temporaries(dir_.string()), 2u);
  for (const char* n : stale) EXPECT_FALSE(stdfs::exists(path(n))) << n;
  for (const char* n : kept) EXPECT_TRUE(stdfs::exists(path(n))) << n;
  EXPECT_TRUE(stdfs::is_directory(path(".d.tmp-abcdef")));
  EXPECT_TRUE(stdfs::is_symlink(path(".l.tmp-abcdef")));
  // When the directory cannot be opened, nothing is removed and the count is 0.
  EXPECT_EQ(pexar::fs::remove_stale_temporaries(path("missing")), 0u);
  for (const char* n : stale) EXPECT_TRUE(pexar::fs::is_atomic_temp_name(n)) << n;
}

// A reader racing two writers only ever sees one writer's whole content.
TEST_F(FsFile, ConcurrentWritersNeverLeaveMixedContent) {
  auto p = path("policy");
  // The two contents differ in both size and letter, so any mixed or partial file shows up as
  // neither.
  const std::string a(256 * 1024, 'a'), b(128 * 1024, 'b');
  ASSERT_TRUE(pexar::fs::write_file_atomic(p, a));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& content) {
    while (!stop) if (!pexar::fs::write_file_atomic(p, content)) ++failures;
  };
  std::thread w1(writer, a), w2(writer, b);
  int bad = 0;
  for (int i = 0; i < 300; ++i) {
    auto text = pexar::fs::read_file(p);
    if (!text || (*text != a && *text != b)) ++bad;
  }
  stop = true;
  w1.join();
  w2.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(failures, 0);
  // After both threads join, only the target remains.
  EXPECT_EQ(entries(), 1u);
}

// Unlike is_atomic_temp_name, this match checks neither the suffix's length nor its characters. It
// needs the same directory, the exact prefix, at least one more character and no further slash.
TEST(FsTempNames, AFileAndTheTemporaryNamesOfItsAtomicWrites) {
  EXPECT_EQ(pexar::fs::atomic_temp_prefix("sm.json"), ".sm.json.tmp-");
  const std::string file = "/etc/pexar-scene/scene/sm.json";
  struct Case {
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/etc/pexar-scene/scene/sm.json", true},
      {"/etc/pexar-scene/scene/.sm.json.tmp-a1b2c3", true},
      {"/etc/pexar-scene/scene/.sm.json.tmp-", false},
      {"/etc/pexar-scene/scene/.sm.json.tmp-x/y", false},
      {"/etc/pexar-scene/scene/.sm.zive.json.tmp-a1b2c3", false},
      {"/etc/pexar-scene/scene/sm.json.tmp-a1b2c3", false},
      {"/etc/pexar-scene/other/.sm.json.tmp-a1b2c3", false},
      {"/etc/pexar-scene/scene/sm.jsonx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pexar::fs::is_file_or_atomic_temp(c.path, file), c.matches) << c.path;
}

TEST_F(FsFile, ReadStopsAtTheSizeLimit) {
  std::ofstream(path("f")) << std::string(100000, 'a');
  EXPECT_EQ(pexar::fs::read_file(path("f"), Follow::Yes, 100000).value().size(), 100000u);
  // One byte under the size is refused from the fstat size before any read.
  auto over = pexar::fs::read_file(path("f"), Follow::Yes, 99999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), pexar::Error::os(EFBIG));
}

TEST_F(FsFile, DirectoryRelativeWriteStaysInTheOpenDirectory) {
  pexar::fs::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  ASSERT_TRUE(pexar::fs::write_file_atomic_at(dir.get(), "a.json", "one"));
  // The directory's path changes; the open directory is still the one written in.
  const auto moved = dir_.string() + "-moved";
  // The directory descriptor still refers to the renamed directory, so the next write lands there.
  stdfs::rename(dir_, moved);
  EXPECT_TRUE(pexar::fs::write_file_atomic_at(dir.get(), "a.json", "two"));
  stdfs::rename(moved, dir_);
  EXPECT_EQ(slurp(path("a.json")), "two");
  // Each of these names fails with EINVAL; "sub/a.json" fails because it holds a slash.
  for (const char* name : {"", ".", "..", "sub/a.json"})
    EXPECT_FALSE(pexar::fs::write_file_atomic_at(dir.get(), name, "x")) << name;
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FsFile, RegularFileReadRefusesEverythingElseWithoutBlocking) {
  using pexar::fs::read_regular_file_at;
  ASSERT_TRUE(pexar::fs::write_file_atomic(path("a"), "data"));
  EXPECT_EQ(*read_regular_file_at(AT_FDCWD, path("a"), Follow::Yes, 100), "data");
  EXPECT_EQ(read_regular_file_at(AT_FDCWD, path("a"), Follow::Yes, 3).error().message(),
            "File too large (os error 27)");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  EXPECT_EQ(read_regular_file_at(AT_FDCWD, path("fifo"), Follow::Yes, 100).error().message(), "not a regular file");
  // Unlike read_file, which reports EISDIR, a directory here fails with the same "not a regular
  // file" message.
  EXPECT_EQ(read_regular_file_at(AT_FDCWD, dir_.string(), Follow::Yes, 100).error().message(), "not a regular file");
  EXPECT_EQ(read_regular_file_at(AT_FDCWD, "/dev/null", Follow::Yes, 100).error().message(), "not a regular file");
  stdfs::create_symlink(path("a"), path("link"));
  EXPECT_TRUE(read_regular_file_at(AT_FDCWD, path("link"), Follow::Yes, 100));
  pexar::fs::UniqueFd dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The file is opened relative to the directory descriptor, and O_NOFOLLOW refuses the link in
  // the last component.
  EXPECT_EQ(read_regular_file_at(dir.get(), "link", Follow::No, 100).error().message(),
            pexar::Error::os(ELOOP).message());
  EXPECT_EQ(*read_regular_file_at(dir.get(), "a", Follow::No, 100), "data");
}
