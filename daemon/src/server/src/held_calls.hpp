// What the calls of each owner hold: how many there are and their bytes (the
// call's message, then what its reply takes: the room kept for it while it is
// made, then the reply), from the moment the bus thread keeps a call until its
// reply has left the daemon (or, when it asked for none, until it is
// answered). Each owner's calls are bounded in both, so that however many calls
// one user sends, from however many connections, with whatever flags, and
// whether or not it reads the replies, the memory they take stays within its
// bound and no other owner's calls are refused for it:
//
// - an owner holds at most `calls` calls: those it may run at once and a
//   number waiting or answered beyond them;
// - its calls hold at most `bytes`, except that an owner holding no other call
//   always gets one, whatever its size and its reply's (a single call or reply
//   may be as large as the bus carries).
//
// A call beyond either is refused before the daemon keeps it; a reply beyond
// the bytes is not made. The owner `root` has bounds of its own.
//
// Beside the bounds, the bytes of all calls: once calls of `burst` bytes in all
// have been kept since the last give-back and the calls held now hold
// `settled` or less, the memory they took is due to be given back to the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

namespace pexar::daemon {

class HeldCalls {
 public:
  struct Bound {
    std::size_t calls = 0;    // held at once: running and waiting
    std::size_t running = 0;  // of those, what it may run at once (for the refusal's text)
    std::size_t bytes = 0;
  };
  HeldCalls(Bound each, Bound root, std::string root_owner, std::size_t burst, std::size_t settled);

  // Why `owner` can be charged no further call, whatever its size (it holds
  // the most calls it may); nothing when it can.
  std::optional<std::string> full(const std::string& owner) const;
  // Charges a call of `bytes` to `owner` when it fits beside the owner's other
  // calls; otherwise charges nothing and says why, naming the bound.
  std::optional<std::string> take(const std::string& owner, std::size_t bytes);
  // Charges `extra` bytes more to a call of `owner`'s, charged `charged` so far,
  // for its reply: when it fits beside the owner's other calls, or when the
  // owner holds no other call; otherwise charges nothing and says why.
  std::optional<std::string> grow(const std::string& owner, std::size_t charged, std::size_t extra);
  // A call charged `bytes` in all is let go of (its reply has left). True when
  // memory is due to be given back now (then counted as given back).
  bool give_back(const std::string& owner, std::size_t bytes);

  std::size_t calls(const std::string& owner) const;
  std::size_t bytes(const std::string& owner) const;
  std::size_t bytes() const { return all_bytes_; }

 private:
  struct Held {
    std::size_t calls = 0;
    std::size_t bytes = 0;
  };
  const Bound& bound(const std::string& owner) const { return owner == root_owner_ ? root_ : each_; }
  const char* whose(const std::string& owner) const { return owner == root_owner_ ? "root" : "one user"; }
  Held held(const std::string& owner) const;
  void add(Held& mine, std::size_t bytes);

  const Bound each_, root_;
  const std::string root_owner_;
  const std::size_t burst_, settled_;
  std::unordered_map<std::string, Held> owners_;  // those holding a call
  std::size_t all_bytes_ = 0;
  std::size_t taken_ = 0;  // bytes of the calls kept since the last give-back
};

}  // namespace pexar::daemon
