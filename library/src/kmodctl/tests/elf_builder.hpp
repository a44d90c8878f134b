// A small generator of ELF objects for the module-file tests: a file header, the
// given sections' bytes, a section-name table and the section header table, in
// either class and byte order. The layout is fixed so that tests can corrupt one
// field at a known place.
#pragma once

#include <lzma.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pexar::kmodctl::testing {

using Bytes = std::vector<std::uint8_t>;

struct ElfSpec {
  bool wide = true;    // ELF64, else ELF32
  bool little = true;  // little-endian, else big-endian
  // Sections after the null section 0, by name and content; ".shstrtab" is added last.
  std::vector<std::pair<std::string, std::string>> sections;
};

class ElfImage {
 public:
  explicit ElfImage(ElfSpec spec) : spec_(std::move(spec)) { build(); }

  Bytes bytes;
  std::uint64_t shoff = 0;

  std::uint64_t entry_size() const { return spec_.wide ? 64 : 40; }
  // Section headers: 0 is the null section, 1.. the spec's sections, then the name table.
  std::size_t section_count() const { return spec_.sections.size() + 2; }
  std::size_t names_index() const { return spec_.sections.size() + 1; }

  void put(std::uint64_t at, std::uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i) {
      const unsigned shift = spec_.little ? 8 * i : 8 * (width - 1 - i);
      bytes.at(at + i) = static_cast<std::uint8_t>(value >> shift);
    }
  }
  // Header fields.
  void set_shoff(std::uint64_t v) { put(spec_.wide ? 0x28 : 0x20, v, word()); }
  void set_shentsize(std::uint16_t v) { put(spec_.wide ? 0x3a : 0x2e, v, 2); }
  void set_shnum(std::uint16_t v) { put(spec_.wide ? 0x3c : 0x30, v, 2); }
  void set_shstrndx(std::uint16_t v) { put(spec_.wide ? 0x3e : 0x32, v, 2); }
  // Fields of section header `index`.
  void set_name(std::size_t index, std::uint32_t v) { put(header(index), v, 4); }
  void set_offset(std::size_t index, std::uint64_t v) { put(header(index) + (spec_.wide ? 24 : 16), v, word()); }
  void set_size(std::size_t index, std::uint64_t v) { put(header(index) + (spec_.wide ? 32 : 20), v, word()); }
  void set_link(std::size_t index, std::uint32_t v) { put(header(index) + (spec_.wide ? 40 : 24), v, 4); }

 private:
  unsigned word() const { return spec_.wide ? 8 : 4; }
  std::uint64_t header(std::size_t index) const { return shoff + index * entry_size(); }

  void build() {
    const std::uint64_t header_size = spec_.wide ? 64 : 52;
    bytes.assign(header_size, 0);
    const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', static_cast<std::uint8_t>(spec_.wide ? 2 : 1),
                                  static_cast<std::uint8_t>(spec_.little ? 1 : 2), 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    // Contents, then the name table.
    std::string names(1, '\0');
    struct Placed {
      std::uint32_t name;
      std::uint64_t offset, size;
    };
    std::vector<Placed> placed;
    auto place = [&](const std::string& name, const std::string& content) {
      placed.push_back({static_cast<std::uint32_t>(names.size()), bytes.size(), content.size()});
      names += name;
      names += '\0';
      bytes.insert(bytes.end(), content.begin(), content.end());
    };
    for (const auto& [name, content] : spec_.sections) place(name, content);
    const std::uint32_t names_name = static_cast<std::uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';
    placed.push_back({names_name, bytes.size(), names.size()});
    bytes.insert(bytes.end(), names.begin(), names.end());
    while (bytes.size() % 8 != 0) bytes.push_back(0);
    shoff = bytes.size();
    bytes.resize(shoff + section_count() * entry_size(), 0);
    set_shoff(shoff);
    set_shentsize(static_cast<std::uint16_t>(entry_size()));
    set_shnum(static_cast<std::uint16_t>(section_count()));
    set_shstrndx(static_cast<std::uint16_t>(names_index()));
    for (std::size_t i = 0; i < placed.size(); ++i) {
      set_name(i + 1, placed[i].name);
      put(header(i + 1) + 4, i + 1 == names_index() ? 3 : 1, 4);  // SHT_STRTAB / SHT_PROGBITS
      set_offset(i + 1, placed[i].offset);
      set_size(i + 1, placed[i].size);
    }
  }

  ElfSpec spec_;
};

// A module object with one .modinfo section of these NUL-separated entries.
inline Bytes module_with_modinfo(const std::string& modinfo, ElfSpec spec = {}) {
  spec.sections.insert(spec.sections.begin(), {".text", std::string("\x90\x90\xc3", 3)});
  spec.sections.push_back({".modinfo", modinfo});
  return ElfImage(std::move(spec)).bytes;
}

inline std::string entries(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& e : list) {
    out += e;
    out += '\0';
  }
  return out;
}

inline Bytes xz_compress(const Bytes& in) {
  Bytes out(lzma_stream_buffer_bound(in.size()));
  std::size_t used = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(), &used, out.size()) !=
      LZMA_OK)
    throw std::runtime_error("xz encoding failed");
  out.resize(used);
  return out;
}

}  // namespace pexar::kmodctl::testing
