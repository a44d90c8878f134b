/*
 * Keeps, for each owner, a count of held calls and their bytes in a map that holds only owners
 * with at least one call, plus a total of all held bytes and the bytes charged since the last
 * give-back. A call is charged with take when it is kept, may be charged more with grow for its
 * reply, and is let go with give_back, passing the total that take and grow charged to it. A
 * refusal comes back as text naming the bound, and a refused request charges nothing.
 */
#include "held_calls.hpp"

#include <algorithm>
#include <cstdio>

namespace pexar::daemon {

namespace {

// Bytes shown in MiB to one decimal, so 1572864 becomes "1.5 MiB".
std::string mib(std::size_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

HeldCalls::HeldCalls(Bound each, Bound root, std::string root_owner, std::size_t burst, std::size_t settled)
    : each_(each), root_(root), root_owner_(std::move(root_owner)), burst_(burst), settled_(settled) {}

// Returns a copy, or zeros for an owner holding nothing; it looks up without inserting, so the
// const queries never add map entries.
HeldCalls::Held HeldCalls::held(const std::string& owner) const {
  auto it = owners_.find(owner);
  return it == owners_.end() ? Held{} : it->second;
}

std::optional<std::string> HeldCalls::full(const std::string& owner) const {
  const Bound& b = bound(owner);
  const std::size_t calls = held(owner).calls;
  if (calls < b.calls) return std::nullopt;
  // Subtracting min(calls, running) counts the calls beyond those runnable at once without
  // wrapping: with 8 held and 4 runnable the text says 4 beyond.
  return owner + " have " + std::to_string(calls) + " calls waiting, running or with replies still to be sent (" +
         std::to_string(calls - std::min(calls, b.running)) + " beyond the " + std::to_string(b.running) +
         " they may run at once), the most " + whose(owner) + " may have";
}

std::optional<std::string> HeldCalls::take(const std::string& owner, std::size_t bytes) {
  if (auto refusal = full(owner)) return refusal;
  const Bound& b = bound(owner);
  // operator[] inserts an empty entry only when the owner holds no call, and the byte test below
  // never refuses that case, so no empty entry is left behind.
  Held& mine = owners_[owner];
  // The room left is clamped at zero because a lone call may already exceed the bound: with 64 MiB
  // allowed and 60 MiB held, a 5 MiB call is refused, while an owner holding nothing always gets
  // one.
  if (mine.calls > 0 && bytes > b.bytes - std::min(b.bytes, mine.bytes))
    return owner + " have calls and replies of " + mib(mine.bytes) + " held, and this call of " + mib(bytes) +
           " would pass the " + mib(b.bytes) + " " + whose(owner) + " may have";
  ++mine.calls;
  add(mine, bytes);
  return std::nullopt;
}

std::optional<std::string> HeldCalls::grow(const std::string& owner, std::size_t charged, std::size_t extra) {
  auto it = owners_.find(owner);
  if (it == owners_.end()) return std::nullopt;  // not charged: nothing to grow
  Held& mine = it->second;
  const Bound& b = bound(owner);
  // The call is alone when it is the owner's only call and all of the owner's bytes are its own;
  // its reply is then charged whatever its size.
  const bool alone = mine.calls == 1 && mine.bytes == charged;
  if (!alone && extra > b.bytes - std::min(b.bytes, mine.bytes))
    return owner + " have calls and replies of " + mib(mine.bytes) + " held, and this call's reply of " +
           mib(extra) + " would pass the " + mib(b.bytes) + " " + whose(owner) + " may have";
  add(mine, extra);
  return std::nullopt;
}

void HeldCalls::add(Held& mine, std::size_t bytes) {
  mine.bytes += bytes;
  all_bytes_ += bytes;
  taken_ += bytes;
}

bool HeldCalls::give_back(const std::string& owner, std::size_t bytes) {
  auto it = owners_.find(owner);
  if (it == owners_.end()) return false;
  Held& mine = it->second;
  --mine.calls;
  mine.bytes -= bytes;
  all_bytes_ -= bytes;
  if (mine.calls == 0) owners_.erase(it);
  // Memory is due only once at least burst_ bytes have been charged since the last reset and the
  // total has fallen to settled_ or below; taken_ then restarts from zero.
  if (taken_ < burst_ || all_bytes_ > settled_) return false;
  taken_ = 0;
  return true;
}

std::size_t HeldCalls::calls(const std::string& owner) const { return held(owner).calls; }

std::size_t HeldCalls::bytes(const std::string& owner) const { return held(owner).bytes; }

}  // namespace pexar::daemon
