// The name a kernel module file declares for itself: the "name=" entry of its
// ".modinfo" section, read from a plain ".ko" file or from an xz-compressed
// ".ko.xz" file.
//
// Everything happens in this process and in memory: the compressed file is
// decompressed as a stream with liblzma (no program is run and no temporary file
// is written), and the ELF structures are read by the small parser below, which
// checks every offset, size and index against the bytes it was given. Only a
// regular file (a symbolic link to one included) is read; it is opened without
// blocking and checked after opening, so a FIFO or a device never holds the
// caller. Input and decompressed output are both capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar::kmodctl {

// The largest module file read, and the largest decompressed module accepted.
inline constexpr std::size_t kMaxModuleBytes = std::size_t{256} << 20;
// The most memory the xz decoder may take: every xz preset (-9e needs 65 MiB)
// decodes within it; a stream that asks for more fails as a broken stream.
inline constexpr std::uint64_t kXzMemoryLimit = std::uint64_t{128} << 20;

// Why a module name could not be read.
struct ModuleFault {
  enum class Kind : std::uint8_t {
    Io,         // the file could not be opened or read (the system's error text)
    Malformed,  // not a readable module: broken xz stream, bad ELF, no name
  };
  Kind kind;
  std::string detail;

  static ModuleFault io(std::string detail) { return {Kind::Io, std::move(detail)}; }
  static ModuleFault malformed(std::string detail) { return {Kind::Malformed, std::move(detail)}; }

  // "Malformed entity: <detail>" for a malformed module, the detail alone for I/O.
  std::string text() const;
  // The structured form for the log: Io("...") or Malformed("...").
  std::string debug_form() const;

  friend bool operator==(const ModuleFault&, const ModuleFault&) = default;
};

template <class T>
using ModuleResult = Expected<T, ModuleFault>;

// Texts of the module reader's failures.
inline constexpr std::string_view kDecompressionFailed = "Decompression failed";
inline constexpr std::string_view kModinfoOutOfBounds = "Invalid .modinfo section: offset or size out of bounds";
inline constexpr std::string_view kNameNotFound = "`.modinfo` section not found or `name` not present";

// True when the path ends in ".ko" or ".ko.xz" (bytes, case-sensitive).
bool has_module_extension(std::string_view path);

// True when the file name's extension (after its last "."; a name that starts with
// "." and has no other dot has none) is "xz".
bool is_xz_file_name(std::string_view path);

// The "name=" entry of the ".modinfo" section of an ELF object (32 or 64 bit,
// either byte order). The name may be empty.
ModuleResult<std::string> modinfo_name(std::span<const std::uint8_t> elf);

// Pulls the next bytes of input into the buffer and answers how many it wrote;
// 0 at the end of the input.
using ChunkReader = std::function<ModuleResult<std::size_t>(std::span<std::uint8_t>)>;

// Decompresses one or more concatenated xz streams read through `read`; more than
// `max_output` bytes of output fail.
ModuleResult<std::vector<std::uint8_t>> xz_decompress(const ChunkReader& read,
                                                      std::size_t max_output = kMaxModuleBytes);

// The module name of a module file: decompressed first when its extension is "xz".
ModuleResult<std::string> read_kmod_name(const std::string& path);

}  // namespace pexar::kmodctl
