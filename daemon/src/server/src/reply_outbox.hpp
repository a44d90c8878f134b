// Finished calls waiting for their replies to be sent, and whose turn it is to
// send them.
//
// Sending needs the connection's lock, which the bus thread holds while it reads.
// Rather than every worker waiting for that lock with its one reply, a worker
// puts its finished call here and goes back for the next call; the one worker
// that found nobody sending takes the lock and sends what is queued, batch after
// batch, until it finds the outbox empty. Its turn ends only there, in the same
// step that finds the outbox empty, so a call put at any moment is sent by the
// worker whose turn it is, or by the one that put it.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace pexar::daemon {

template <class T>
class ReplyOutbox {
 public:
  // Queues `item`. True when the caller's turn to send has begun: it must then
  // call take() until that answers nothing.
  bool put(T item) {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(item));
    if (sending_) return false;
    sending_ = true;
    return true;
  }

  // For the thread whose turn it is: everything queued, in the order it came,
  // into `out` (emptied first). Nothing queued: the turn ends, and false.
  bool take(std::vector<T>& out) {
    out.clear();
    std::lock_guard lock(mu_);
    if (queued_.empty()) {
      sending_ = false;
      return false;
    }
    out.swap(queued_);
    return true;
  }

 private:
  std::mutex mu_;
  std::vector<T> queued_;
  bool sending_ = false;
};

}  // namespace pexar::daemon
