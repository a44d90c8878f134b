#include "pexar/kmodctl/module_file.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <pexar/error/error.hpp>
#include <pexar/proc/utf8.hpp>

namespace pexar::kmodctl {

std::string ModuleFault::text() const {
  if (kind == Kind::Malformed) return "Malformed entity: " + detail;
  return detail;
}

std::string ModuleFault::debug_form() const {
  std::string escaped;
  for (char c : detail) {
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return std::string(kind == Kind::Io ? "Io" : "Malformed") + "(\"" + escaped + "\")";
}

bool has_module_extension(std::string_view path) { return path.ends_with(".ko") || path.ends_with(".ko.xz"); }

bool is_xz_file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "xz";
}

// ---- ELF ----
//
// A hand parser rather than libelf's elf_memory: only the file header, the
// section header table and two sections are needed, libelf keeps process-wide
// state (elf_version) that a library loaded into any host must not touch, and a
// parser of this size can have every read bounds-checked in one place and be
// fuzzed to full coverage. Every read goes through Elf::field, which refuses any
// offset or width that leaves the buffer; counts and offsets are compared by
// subtraction so that nothing can overflow.
namespace {

constexpr std::uint16_t kShnUndef = 0;
constexpr std::uint16_t kShnXindex = 0xffff;

ModuleFault bad_elf(std::string what) { return ModuleFault::malformed(std::move(what)); }

class Elf {
 public:
  explicit Elf(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // An unsigned field of `width` bytes at `offset`, in the file's byte order.
  std::optional<std::uint64_t> field(std::uint64_t offset, unsigned width) const {
    if (offset > bytes_.size() || width > bytes_.size() - offset) return std::nullopt;
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = little_ ? 8 * i : 8 * (width - 1 - i);
      v |= std::uint64_t{bytes_[offset + i]} << shift;
    }
    return v;
  }

  ModuleResult<std::string> modinfo_name() {
    if (auto fault = read_header()) return unexpected(std::move(*fault));
    if (auto fault = read_section_table()) return unexpected(std::move(*fault));
    auto modinfo = find_section(".modinfo");
    if (!modinfo) return unexpected(std::move(modinfo).error());
    if (!*modinfo) return unexpected(ModuleFault::malformed(std::string(kNameNotFound)));
    const Section& s = **modinfo;
    if (s.offset >= bytes_.size() || s.size > bytes_.size() - s.offset)
      return unexpected(ModuleFault::malformed(std::string(kModinfoOutOfBounds)));
    return name_entry(bytes_.subspan(s.offset, s.size));
  }

 private:
  struct Section {
    std::uint64_t name = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t link = 0;
  };

  std::optional<ModuleFault> read_header() {
    static constexpr std::array<std::uint8_t, 4> kMagic = {0x7f, 'E', 'L', 'F'};
    if (bytes_.size() < 16 || !std::equal(kMagic.begin(), kMagic.end(), bytes_.begin()))
      return bad_elf("not an ELF file");
    const std::uint8_t cls = bytes_[4];
    const std::uint8_t data = bytes_[5];
    if (cls != 1 && cls != 2) return bad_elf("unknown ELF class " + std::to_string(cls));
    if (data != 1 && data != 2) return bad_elf("unknown ELF data encoding " + std::to_string(data));
    wide_ = cls == 2;
    little_ = data == 1;
    const std::uint64_t header_size = wide_ ? 64 : 52;
    if (bytes_.size() < header_size) return bad_elf("ELF header truncated");
    shoff_ = *field(wide_ ? 0x28 : 0x20, wide_ ? 8 : 4);
    shentsize_ = *field(wide_ ? 0x3a : 0x2e, 2);
    shnum_ = *field(wide_ ? 0x3c : 0x30, 2);
    shstrndx_ = *field(wide_ ? 0x3e : 0x32, 2);
    return std::nullopt;
  }

  std::uint64_t entry_size() const { return wide_ ? 64 : 40; }

  // Section `index` of the table, which must lie inside the file.
  std::optional<Section> section(std::uint64_t index) const {
    if (index >= count_) return std::nullopt;
    const std::uint64_t at = shoff_ + index * entry_size();  // inside the table: checked on reading it
    const unsigned word = wide_ ? 8 : 4;
    Section s;
    s.name = *field(at, 4);
    s.offset = *field(at + (wide_ ? 24 : 16), word);
    s.size = *field(at + (wide_ ? 32 : 20), word);
    s.link = *field(at + (wide_ ? 40 : 24), 4);
    return s;
  }

  // The table's bounds, its entry count (section 0's size when e_shnum is 0) and
  // the index of the name table (section 0's link for SHN_XINDEX).
  std::optional<ModuleFault> read_section_table() {
    if (shoff_ == 0) return std::nullopt;  // no sections
    if (shentsize_ != entry_size()) return bad_elf("section header size " + std::to_string(shentsize_));
    if (shoff_ > bytes_.size() || bytes_.size() - shoff_ < entry_size())
      return bad_elf("section header table out of bounds");
    const std::uint64_t room = (bytes_.size() - shoff_) / entry_size();
    count_ = 1;  // section 0 lies inside the file, checked above
    const Section first = *section(0);
    const std::uint64_t count = shnum_ != 0 ? shnum_ : first.size;
    if (count > room) return bad_elf("section header table out of bounds");
    count_ = count;
    strndx_ = shstrndx_ == kShnXindex ? first.link : shstrndx_;
    if (strndx_ != kShnUndef && strndx_ >= count_) return bad_elf("section name table index out of range");
    return std::nullopt;
  }

  // The first section of that name, nullptr when there is none.
  ModuleResult<std::optional<Section>> find_section(std::string_view wanted) const {
    if (count_ == 0 || strndx_ == kShnUndef) return std::optional<Section>{};
    const Section names = *section(strndx_);
    if (names.offset > bytes_.size() || names.size > bytes_.size() - names.offset)
      return unexpected(bad_elf("section name table out of bounds"));
    const std::span<const std::uint8_t> table = bytes_.subspan(names.offset, names.size);
    for (std::uint64_t i = 0; i < count_; ++i) {
      const Section s = *section(i);
      if (s.name >= table.size()) return unexpected(bad_elf("section name offset out of range"));
      const auto* begin = reinterpret_cast<const char*>(table.data()) + s.name;
      const void* nul = std::memchr(begin, 0, table.size() - s.name);
      if (nul == nullptr) return unexpected(bad_elf("section name not terminated"));
      if (std::string_view(begin, static_cast<const char*>(nul) - begin) == wanted) return std::optional(s);
    }
    return std::optional<Section>{};
  }

  // Entries are the runs between NUL bytes; runs shorter than "name=" or not
  // UTF-8 are passed over.
  static ModuleResult<std::string> name_entry(std::span<const std::uint8_t> modinfo) {
    const std::string_view all(reinterpret_cast<const char*>(modinfo.data()), modinfo.size());
    std::size_t start = 0;
    while (start <= all.size()) {
      std::size_t end = all.find('\0', start);
      if (end == std::string_view::npos) end = all.size();
      const std::string_view entry = all.substr(start, end - start);
      if (entry.size() >= 5 && entry.starts_with("name=") && proc::is_valid_utf8(entry))
        return std::string(entry.substr(5));
      start = end + 1;
    }
    return unexpected(ModuleFault::malformed(std::string(kNameNotFound)));
  }

  std::span<const std::uint8_t> bytes_;
  bool wide_ = true;
  bool little_ = true;
  std::uint64_t shoff_ = 0, shentsize_ = 0, shnum_ = 0, shstrndx_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t strndx_ = kShnUndef;
};

}  // namespace

ModuleResult<std::string> modinfo_name(std::span<const std::uint8_t> elf) { return Elf(elf).modinfo_name(); }

// ---- xz ----

ModuleResult<std::vector<std::uint8_t>> xz_decompress(const ChunkReader& read, std::size_t max_output) {
  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&stream, kXzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
    return unexpected(ModuleFault::malformed(std::string(kDecompressionFailed)));
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&stream};

  std::array<std::uint8_t, 64 * 1024> in{};
  std::array<std::uint8_t, 64 * 1024> out{};
  std::vector<std::uint8_t> result;
  lzma_action action = LZMA_RUN;
  while (true) {
    if (stream.avail_in == 0 && action == LZMA_RUN) {
      auto got = read(in);
      if (!got) return unexpected(std::move(got).error());
      stream.next_in = in.data();
      stream.avail_in = *got;
      if (*got == 0) action = LZMA_FINISH;
    }
    stream.next_out = out.data();
    stream.avail_out = out.size();
    const lzma_ret ret = lzma_code(&stream, action);
    const std::size_t produced = out.size() - stream.avail_out;
    if (produced > max_output - result.size())
      return unexpected(ModuleFault::malformed("decompressed module larger than " + std::to_string(max_output) +
                                               " bytes"));
    result.insert(result.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced));
    if (ret == LZMA_STREAM_END) return result;
    if (ret != LZMA_OK) return unexpected(ModuleFault::malformed(std::string(kDecompressionFailed)));
  }
}

// ---- files ----

namespace {

ModuleFault os_fault(int errnum) { return ModuleFault::io(Error::os(errnum).message()); }

class ModuleFile {
 public:
  ~ModuleFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Opens without blocking (a FIFO's open would otherwise wait for a writer) and
  // accepts only a regular file of at most the cap, as fstat sees it after opening.
  std::optional<ModuleFault> open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) return os_fault(errno);
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return os_fault(errno);
    if (!S_ISREG(st.st_mode)) return ModuleFault::io("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kMaxModuleBytes) return too_large();
    size_hint_ = static_cast<std::size_t>(st.st_size);
    return std::nullopt;
  }

  // Up to buffer.size() bytes; 0 at the end. The file may have grown since fstat:
  // the cap holds for what is actually read.
  ModuleResult<std::size_t> read(std::span<std::uint8_t> buffer) {
    while (true) {
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return unexpected(os_fault(errno));
      total_ += static_cast<std::size_t>(n);
      if (total_ > kMaxModuleBytes) return unexpected(too_large());
      return static_cast<std::size_t>(n);
    }
  }

  ModuleResult<std::vector<std::uint8_t>> read_all() {
    std::vector<std::uint8_t> bytes(size_hint_ + 1);
    std::size_t used = 0;
    while (true) {
      if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxModuleBytes + 1));
      auto got = read(std::span(bytes).subspan(used));
      if (!got) return unexpected(std::move(got).error());
      if (*got == 0) break;
      used += *got;
    }
    bytes.resize(used);
    return bytes;
  }

 private:
  static ModuleFault too_large() {
    return ModuleFault::io("module file larger than " + std::to_string(kMaxModuleBytes) + " bytes");
  }
  int fd_ = -1;
  std::size_t size_hint_ = 0;
  std::size_t total_ = 0;
};

}  // namespace

ModuleResult<std::string> read_kmod_name(const std::string& path) {
  ModuleFile file;
  if (auto fault = file.open(path)) return unexpected(std::move(*fault));
  auto bytes = is_xz_file_name(path)
                   ? xz_decompress([&](std::span<std::uint8_t> buffer) { return file.read(buffer); })
                   : file.read_all();
  if (!bytes) return unexpected(std::move(bytes).error());
  return modinfo_name(*bytes);
}

}  // namespace pexar::kmodctl
