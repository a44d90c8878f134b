// The module-file reader: ELF objects of both classes and byte orders with good and
// broken section tables, xz streams, the files it accepts, and the extension rules.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <pexar/kmodctl/module_file.hpp>

#include "elf_builder.hpp"

namespace pexar::kmodctl {
namespace {

using testing::Bytes;
using testing::ElfImage;
using testing::ElfSpec;
using testing::entries;
using testing::module_with_modinfo;
using testing::xz_compress;

// Three NUL-terminated entries, 30 bytes: 12 for "license=GPL", 9 for "name=foo", 9 for
// "depends=".
const std::string kModinfo = entries({"license=GPL", "name=foo", "depends="});

// Text form of a Malformed fault, used to build the expected strings below.
std::string malformed(std::string_view detail) { return "Malformed entity: " + std::string(detail); }

// Folds success and failure into one comparable string; an empty name prints as "<name >", so it
// cannot be mistaken for a fault.
std::string fault_text(const ModuleResult<std::string>& r) { return r ? "<name " + *r + ">" : r.error().text(); }

// A module whose .modinfo is section 2 (after .text), before the name table.
ElfImage module_image(ElfSpec spec = {}) {
  // Indices are then 1 .text, 2 .modinfo, 3 .shstrtab, so the corruptions below use 2 for .modinfo
  // and names_index() is 3. In the 64-bit image: header 64 bytes, .text at 64, .modinfo at 66, the
  // 26-byte name table at 96, padding to shoff 128, then four 64-byte headers, 384 bytes in all.
  spec.sections = {{".text", "\x90\xc3"}, {".modinfo", kModinfo}};
  return ElfImage(spec);
}

TEST(ModuleElf, NameFromEveryClassAndByteOrder) {
  for (bool wide : {true, false}) {
    for (bool little : {true, false}) {
      // All four combinations of class and byte order; module_with_modinfo adds .text and .modinfo
      // to the empty section list.
      auto name = modinfo_name(module_with_modinfo(kModinfo, ElfSpec{wide, little, {}}));
      ASSERT_TRUE(name) << wide << little << name.error().text();
      EXPECT_EQ(*name, "foo");
    }
  }
}

TEST(ModuleElf, ModinfoEntries) {
  struct Case {
    std::string modinfo;
    std::string expected;
  };
  // The first entry that starts exactly with "name=" and is valid UTF-8 wins: "nam" and the
  // non-UTF-8 run are skipped, "later" is never reached, a final entry without NUL still counts,
  // and only the first '=' splits, leaving "b=c".
  const Case cases[] = {
      {entries({"name="}), "<name >"},  // an empty name is a name
      {entries({"license=GPL", "depends="}), malformed(kNameNotFound)},
      {"", malformed(kNameNotFound)},
      // Short runs and runs that are not UTF-8 are passed over.
      {entries({"nam", "name=\xff\xfe", "name=good", "name=later"}), "<name good>"},
      {std::string("name=tail_without_nul"), "<name tail_without_nul>"},
      {entries({"xname=a", "name=b=c"}), "<name b=c>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault_text(modinfo_name(module_with_modinfo(c.modinfo))), c.expected);
}

// The first .modinfo lacks a name, and the later one holding "name=foo" is not consulted, so the
// result is kNameNotFound.
TEST(ModuleElf, OnlyTheFirstModinfoSectionCounts) {
  ElfSpec spec;
  spec.sections = {{".modinfo", entries({"license=GPL"})}, {".modinfo", kModinfo}};
  EXPECT_EQ(fault_text(modinfo_name(ElfImage(spec).bytes)), malformed(kNameNotFound));
  // A module with no .modinfo section at all gives the same fault.
  spec.sections = {{".text", "x"}};
  EXPECT_EQ(fault_text(modinfo_name(ElfImage(spec).bytes)), malformed(kNameNotFound));
}

// Each captureless lambda converts to the plain function pointer; every case is run on a fresh
// little-endian image of both classes, so offsets and sizes are checked for overflow as well as
// range.
TEST(ModuleElf, BrokenStructuresAreFaultsNeverReads) {
  struct Case {
    const char* what;
    void (*corrupt)(ElfImage&);
    std::string expected;
  };
  // Some cases need the layout: shoff 0 means there is no table, so the result is not-found rather
  // than a bounds fault; shentsize must match the class (64 or 40); index 9 exceeds the four
  // sections; with a name-table size of 2 the table holds "\0.", so name offset 1 has no NUL; with
  // shnum 0 the count is read from section 0's size, and with shstrndx 0xffff the index comes from
  // section 0's link.
  const Case cases[] = {
      {"modinfo offset at end", [](ElfImage& e) { e.set_offset(2, e.bytes.size()); }, malformed(kModinfoOutOfBounds)},
      {"modinfo offset far out", [](ElfImage& e) { e.set_offset(2, ~0ull); }, malformed(kModinfoOutOfBounds)},
      {"modinfo size too big", [](ElfImage& e) { e.set_size(2, e.bytes.size()); }, malformed(kModinfoOutOfBounds)},
      {"modinfo size wraps", [](ElfImage& e) { e.set_size(2, ~0ull); }, malformed(kModinfoOutOfBounds)},
      {"no section table", [](ElfImage& e) { e.set_shoff(0); }, malformed(kNameNotFound)},
      {"table offset past end", [](ElfImage& e) { e.set_shoff(e.bytes.size()); },
       malformed("section header table out of bounds")},
      {"table offset wraps", [](ElfImage& e) { e.set_shoff(~0ull - 8); },
       malformed("section header table out of bounds")},
      {"too many sections", [](ElfImage& e) { e.set_shnum(0xfffe); },
       malformed("section header table out of bounds")},
      {"entry size", [](ElfImage& e) { e.set_shentsize(32); }, malformed("section header size 32")},
      {"name table index", [](ElfImage& e) { e.set_shstrndx(9); }, malformed("section name table index out of range")},
      {"no name table", [](ElfImage& e) { e.set_shstrndx(0); }, malformed(kNameNotFound)},
      {"name table out of bounds", [](ElfImage& e) { e.set_offset(e.names_index(), ~0ull); },
       malformed("section name table out of bounds")},
      {"name offset", [](ElfImage& e) { e.set_name(1, 5000); }, malformed("section name offset out of range")},
      {"name not terminated",
       [](ElfImage& e) { e.set_size(e.names_index(), 2); e.set_name(1, 1); },
       malformed("section name not terminated")},
      {"bad magic", [](ElfImage& e) { e.bytes[1] = 'X'; }, malformed("not an ELF file")},
      {"bad class", [](ElfImage& e) { e.bytes[4] = 3; }, malformed("unknown ELF class 3")},
      {"bad encoding", [](ElfImage& e) { e.bytes[5] = 0; }, malformed("unknown ELF data encoding 0")},
      // Extended numbering: section 0 carries the count and the name table's index.
      {"count in section 0", [](ElfImage& e) { e.set_shnum(0); e.set_size(0, e.section_count()); }, "<name foo>"},
      {"count in section 0 too big", [](ElfImage& e) { e.set_shnum(0); e.set_size(0, ~0ull); },
       malformed("section header table out of bounds")},
      {"SHN_XINDEX", [](ElfImage& e) { e.set_shstrndx(0xffff); e.set_link(0, e.names_index()); }, "<name foo>"},
      {"SHN_XINDEX out of range", [](ElfImage& e) { e.set_shstrndx(0xffff); e.set_link(0, 0xfffffff0); },
       malformed("section name table index out of range")},
  };
  for (bool wide : {true, false}) {
    for (const auto& c : cases) {
      ElfImage image = module_image(ElfSpec{wide, true, {}});
      c.corrupt(image);
      // The message names the case and the class so a failure shows which of the two runs broke.
      EXPECT_EQ(fault_text(modinfo_name(image.bytes)), c.expected) << c.what << (wide ? " 64" : " 32");
    }
  }
}

// Every proper prefix of a valid module, from empty upward, must fail as Malformed and never be
// read past its end.
TEST(ModuleElf, EveryTruncationIsAFault) {
  const Bytes whole = module_with_modinfo(kModinfo);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto name = modinfo_name(std::span(whole).first(n));
    ASSERT_FALSE(name) << n;
    EXPECT_EQ(name.error().kind, ModuleFault::Kind::Malformed);
  }
  // 20 bytes is shorter than the 64-byte ELF64 header.
  EXPECT_EQ(fault_text(modinfo_name(std::span(whole).first(20))), malformed("ELF header truncated"));
}

// ---- xz ----

ModuleResult<Bytes> decompress(const Bytes& in, std::size_t chunk = 7, std::size_t max = kMaxModuleBytes) {
  // Read position in `in`, shared by the callback across calls.
  std::size_t at = 0;
  return xz_decompress(
      [&](std::span<std::uint8_t> buffer) -> ModuleResult<std::size_t> {
        // Each read returns at most `chunk` bytes (7 by default), so the decoder sees the stream
        // cut at many odd points; once the input is used up it returns 0.
        const std::size_t n = std::min({chunk, buffer.size(), in.size() - at});
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        at += n;
        return n;
      },
      max);
}

// Like fault_text, turns a decode result into one comparable string.
std::string xz_fault(const ModuleResult<Bytes>& r) { return r ? "<ok>" : r.error().text(); }

// Two xz streams placed back to back must decode to the two modules joined, here read in 4096-byte
// chunks.
TEST(ModuleXz, StreamsInSmallChunksAndConcatenated) {
  const Bytes module = module_with_modinfo(kModinfo);
  const Bytes packed = xz_compress(module);
  auto out = decompress(packed);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, module);
  Bytes twice = packed;
  twice.insert(twice.end(), packed.begin(), packed.end());
  Bytes expected = module;
  expected.insert(expected.end(), module.begin(), module.end());
  EXPECT_EQ(decompress(twice, 4096).value(), expected);
}

// A flipped middle byte, a stream missing its last 10 bytes, raw ELF bytes, trailing garbage and
// empty input all give the same kDecompressionFailed fault.
TEST(ModuleXz, BrokenStreamsFail) {
  const Bytes packed = xz_compress(module_with_modinfo(kModinfo));
  Bytes flipped = packed;
  flipped[flipped.size() / 2] ^= 0x55;
  Bytes trailing = packed;
  trailing.push_back('x');
  const Bytes cases[] = {flipped, Bytes(packed.begin(), packed.end() - 10), module_with_modinfo(kModinfo), trailing,
                         Bytes{}};
  for (const auto& c : cases) EXPECT_EQ(xz_fault(decompress(c)), malformed(kDecompressionFailed));
}

// The cap is inclusive: 100000 bytes of output fail under a cap of 99999 and pass under a cap of
// exactly 100000.
TEST(ModuleXz, OutputIsCapped) {
  const Bytes big(100000, 'a');
  EXPECT_EQ(xz_fault(decompress(xz_compress(big), 4096, 99999)),
            malformed("decompressed module larger than 99999 bytes"));
  EXPECT_TRUE(decompress(xz_compress(big), 4096, 100000));
}

// ---- files ----

class ModuleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "kmodXXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Returns the full path so callers can alter the file afterwards, as with truncate below.
  std::string write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::string read_name(const std::string& name) {
    auto r = read_kmod_name(dir + "/" + name);
    return r ? "<name " + *r + ">" : r.error().text();
  }

  std::string dir;
};

// The decoding is chosen by the file name, not by the content: xz-named ELF bytes fail to
// decompress, and compressed bytes under .ko are not an ELF file; the symlink is followed to its
// target.
TEST_F(ModuleFiles, PlainCompressedAndLinkedFiles) {
  const Bytes module = module_with_modinfo(kModinfo);
  write("plain.ko", module);
  const Bytes packed = xz_compress(module);
  write("packed.ko.xz", packed);
  write("plain-named.ko.xz", module);
  write("packed-named.ko", packed);
  std::filesystem::create_symlink(dir + "/packed.ko.xz", dir + "/link.ko.xz");
  EXPECT_EQ(read_name("plain.ko"), "<name foo>");
  EXPECT_EQ(read_name("packed.ko.xz"), "<name foo>");
  EXPECT_EQ(read_name("link.ko.xz"), "<name foo>");
  EXPECT_EQ(read_name("plain-named.ko.xz"), malformed(kDecompressionFailed));
  EXPECT_EQ(read_name("packed-named.ko"), malformed("not an ELF file"));
  // The compressed file stays as it was, and nothing else appears beside it.
  std::ifstream in(dir + "/packed.ko.xz", std::ios::binary);
  EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), packed);
  // Four files plus the link: reading a compressed module leaves no temporary file in the
  // directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 5);
}

// A FIFO, a link to it and a directory are all refused before any read.
TEST_F(ModuleFiles, OnlyRegularFilesWithinTheCap) {
  ASSERT_EQ(::mkfifo((dir + "/fifo.ko").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir + "/fifo.ko", dir + "/fifo-link.ko");
  std::filesystem::create_directory(dir + "/dir.ko");
  // A sparse file one byte over the cap.
  const std::string big = write("big.ko", {});
  // truncate makes a sparse file of kMaxModuleBytes + 1 bytes without writing data; the message
  // below shows the cap is 268435456 bytes.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxModuleBytes + 1)), 0);
  const std::string big_xz = write("big.ko.xz", {});
  ASSERT_EQ(::truncate(big_xz.c_str(), static_cast<off_t>(kMaxModuleBytes + 1)), 0);

  EXPECT_EQ(read_name("fifo.ko"), "not a regular file");  // returns at once: no writer is waited for
  EXPECT_EQ(read_name("fifo-link.ko"), "not a regular file");
  EXPECT_EQ(read_name("dir.ko"), "not a regular file");
  EXPECT_EQ(read_name("missing.ko"), "No such file or directory (os error 2)");
  EXPECT_EQ(read_name("big.ko"), "module file larger than 268435456 bytes");
  // The cap applies to the file on disk, before any decoding, for .xz files too.
  EXPECT_EQ(read_name("big.ko.xz"), "module file larger than 268435456 bytes");
  // An empty file is no ELF and no xz stream.
  write("empty.ko", {});
  write("empty.ko.xz", {});
  EXPECT_EQ(read_name("empty.ko"), malformed("not an ELF file"));
  EXPECT_EQ(read_name("empty.ko.xz"), malformed(kDecompressionFailed));
}

// A module extension is a case-sensitive ".ko" or ".ko.xz" at the very end; a bare ".ko" passes,
// "ko" does not.
TEST(ModuleNames, ExtensionRulesAndFaultForms) {
  for (const char* accepted : {"/lib/modules/foo.ko", "/lib/modules/foo.ko.xz", "foo.ko", ".ko"})
    EXPECT_TRUE(has_module_extension(accepted)) << accepted;
  for (const char* refused : {"foo.KO", "foo.ko.gz", "foo.ko.XZ", "foo.ko.xz.bak", "foo.o", "ko", ""})
    EXPECT_FALSE(has_module_extension(refused)) << refused;
  // An xz name is a last path component ending in ".xz" with at least one character before it, so
  // "/dir/.xz" is plain and "a..xz" is xz.
  for (const char* xz : {"a.ko.xz", "/dir/a.xz", "a..xz"}) EXPECT_TRUE(is_xz_file_name(xz)) << xz;
  for (const char* plain : {"a.ko", "/dir/.xz", "/dir.xz/a.ko", "xz", "/dir/a.xzz"})
    EXPECT_FALSE(is_xz_file_name(plain)) << plain;

  // text() puts "Malformed entity: " before malformed details and leaves io text bare; debug_form
  // wraps the text in the kind's name with quotes escaped.
  EXPECT_EQ(ModuleFault::malformed("Decompression failed").text(), "Malformed entity: Decompression failed");
  EXPECT_EQ(ModuleFault::malformed("Decompression failed").debug_form(), "Malformed(\"Decompression failed\")");
  EXPECT_EQ(ModuleFault::io("No such file or directory (os error 2)").text(), "No such file or directory (os error 2)");
  EXPECT_EQ(ModuleFault::io("a \"q\"").debug_form(), "Io(\"a \\\"q\\\"\")");
}

}  // namespace
}  // namespace pexar::kmodctl
