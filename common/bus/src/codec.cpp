/*
 * Serializes the byte payloads carried inside bus messages: fixed-width integers little-endian, a
 * bool as one byte, texts and byte strings each after a u64 length. PayloadReader walks a borrowed
 * buffer with a position; every read goes through take, which refuses to run past the end. It also
 * rejects boolean bytes other than 0 or 1, text that is not UTF-8, and element counts too large
 * for the bytes left. debug_quote renders strings for log lines.
 */
#include "pexar/bus/codec.hpp"

#include <algorithm>

#include <cstdio>
#include <string>

#include <pexar/proc/utf8.hpp>

namespace pexar::bus {
namespace {

DecodeError unexpected_end(std::uint64_t needed, std::size_t left) {
  return {"unexpected end of data: " + std::to_string(needed) + " bytes needed, " +
          std::to_string(left) + " left"};
}

}  // namespace

void PayloadWriter::u8(std::uint8_t v) { out_.push_back(v); }

// Little-endian: 0x01020304 is written as 04 03 02 01.
void PayloadWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PayloadWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PayloadWriter::boolean(bool v) { out_.push_back(v ? 1 : 0); }

bool HeldBytes::operator==(const HeldBytes& o) const { return std::ranges::equal(view, o.view); }

void PayloadWriter::text(std::string_view s) {
  u64(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

void PayloadWriter::byte_string(ByteView b) {
  u64(b.size());
  out_.insert(out_.end(), b.begin(), b.end());
}

Decoded<ByteView> PayloadReader::take(std::uint64_t n) {
  // n is compared as a 64-bit value before the cast, so a huge length from the data fails instead
  // of being truncated.
  if (n > remaining()) return pexar::unexpected(unexpected_end(n, remaining()));
  ByteView out = in_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

Decoded<std::uint8_t> PayloadReader::u8() {
  auto b = take(1);
  if (!b) return pexar::unexpected(std::move(b).error());
  return (*b)[0];
}

Decoded<std::uint32_t> PayloadReader::u32() {
  auto b = take(4);
  if (!b) return pexar::unexpected(std::move(b).error());
  std::uint32_t v = 0;
  // Rebuilds the value from the last byte down, undoing the little-endian write.
  for (int i = 3; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
  return v;
}

Decoded<std::uint64_t> PayloadReader::u64() {
  auto b = take(8);
  if (!b) return pexar::unexpected(std::move(b).error());
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*b)[static_cast<std::size_t>(i)];
  return v;
}

Decoded<bool> PayloadReader::boolean() {
  auto b = u8();
  if (!b) return pexar::unexpected(std::move(b).error());
  if (*b > 1)
    return pexar::unexpected(DecodeError{"invalid boolean byte " + std::to_string(*b) + ", expected 0 or 1"});
  return *b == 1;
}

Decoded<std::string> PayloadReader::text() {
  auto len = u64();
  if (!len) return pexar::unexpected(std::move(len).error());
  auto b = take(*len);
  if (!b) return pexar::unexpected(std::move(b).error());
  std::string s(reinterpret_cast<const char*>(b->data()), b->size());
  // Only text is checked for UTF-8; byte strings pass as they are.
  if (!proc::is_valid_utf8(s)) return pexar::unexpected(DecodeError{"text is not valid UTF-8"});
  return s;
}

Decoded<ByteView> PayloadReader::byte_view() {
  auto len = u64();
  if (!len) return pexar::unexpected(std::move(len).error());
  // The view points into the reader's input and is valid only while that buffer lives.
  return take(*len);
}

Decoded<Bytes> PayloadReader::byte_string() {
  auto b = byte_view();
  if (!b) return pexar::unexpected(std::move(b).error());
  return Bytes(b->begin(), b->end());
}

Decoded<std::uint64_t> PayloadReader::count(std::size_t min_element_size) {
  auto n = u64();
  if (!n) return pexar::unexpected(std::move(n).error());
  // Guards allocation: with 16-byte elements and 40 bytes left, at most 2 elements fit, so a count
  // of 3 fails. Dividing avoids overflow in n * size; a size of 0 skips the check.
  if (min_element_size > 0 && *n > remaining() / min_element_size)
    return pexar::unexpected(DecodeError{"element count " + std::to_string(*n) + " cannot fit into the " +
                                  std::to_string(remaining()) + " bytes left"});
  return *n;
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace pexar::bus
