// The compact payload encoding carried inside byte-array arguments and replies:
// fixed-width little-endian integers, no alignment or padding; a text is a u64
// byte count and the UTF-8 bytes; a list is a u64 element count and the
// elements; a boolean is one byte (0 or 1); an enumeration is a u32 variant
// index followed by that variant's fields.
//
// Readers check every length against the bytes that remain before they allocate
// anything, so a hostile count or length fails at once instead of reserving memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pexar/error/expected.hpp>

namespace pexar::bus {

struct DecodeError {
  std::string message;
};

template <class T>
using Decoded = pexar::Expected<T, DecodeError>;

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Bytes that live in a buffer of someone else's, lent without copying: a
// caller's buffer for the length of a call, or a received bus message, which
// `owner` then keeps alive for as long as this value or a copy of it lives.
struct HeldBytes {
  ByteView view;
  std::shared_ptr<const void> owner;

  const std::uint8_t* data() const { return view.data(); }
  std::size_t size() const { return view.size(); }
  bool empty() const { return view.empty(); }
  auto begin() const { return view.begin(); }
  auto end() const { return view.end(); }
  std::string_view text() const { return {reinterpret_cast<const char*>(view.data()), view.size()}; }
  // Equal bytes, whoever holds them.
  bool operator==(const HeldBytes& o) const;
};

class PayloadWriter {
 public:
  void u8(std::uint8_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v);
  void text(std::string_view s);       // u64 length + bytes
  void byte_string(ByteView b);        // u64 length + bytes
  void count(std::size_t n) { u64(n); }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class PayloadReader {
 public:
  explicit PayloadReader(ByteView in) : in_(in) {}

  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return pos_; }

  Decoded<std::uint8_t> u8();
  Decoded<std::uint32_t> u32();
  Decoded<std::uint64_t> u64();
  Decoded<bool> boolean();
  // A length-prefixed text; its bytes must be valid UTF-8.
  Decoded<std::string> text();
  // A length-prefixed run of raw bytes.
  Decoded<Bytes> byte_string();
  // The same, as a view into the input.
  Decoded<ByteView> byte_view();
  // An element count, refused when `min_element_size` bytes per element cannot
  // fit into what remains.
  Decoded<std::uint64_t> count(std::size_t min_element_size);

 private:
  Decoded<ByteView> take(std::uint64_t n);

  ByteView in_;
  std::size_t pos_ = 0;
};

// The text between double quotes with a backslash before `"` and `\` and
// control characters as escapes (\n, \r, \t, \0, \u{XX}), as debug output shows it.
std::string debug_quote(std::string_view s);

}  // namespace pexar::bus
