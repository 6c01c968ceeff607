// A FIFO of bytes: appended at the back, taken from the front. A ring buffer
// whose storage doubles when an append needs more room and is never moved
// otherwise: taking bytes from the front costs no copy of what stays, however
// deep the queue. Its owner bounds the depth (the instrument's queues are
// bounded, and count what does not fit).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qarn::sim::model {

class ByteQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(const uint8_t* data, size_t n) {
    if (n == 0) return;
    reserve(size_ + n);
    const size_t tail = (head_ + size_) & mask();
    const size_t first = std::min(n, buf_.size() - tail);
    std::memcpy(buf_.data() + tail, data, first);
    std::memcpy(buf_.data(), data + first, n - first);
    size_ += n;
  }

  // Copies up to `max` bytes out and removes them.
  size_t take(uint8_t* out, size_t max) {
    const size_t n = std::min(max, size_);
    const size_t first = std::min(n, buf_.size() - head_);
    if (first) std::memcpy(out, buf_.data() + head_, first);
    if (n > first) std::memcpy(out + first, buf_.data(), n - first);
    drop(n);
    return n;
  }

  // Moves up to `max` bytes to the back of `to`.
  size_t move_to(ByteQueue& to, size_t max) {
    const size_t n = std::min(max, size_);
    const size_t first = std::min(n, buf_.size() - head_);
    if (first) to.append(buf_.data() + head_, first);
    if (n > first) to.append(buf_.data(), n - first);
    drop(n);
    return n;
  }

  void drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    head_ = size_ == 0 ? 0 : (head_ + n) & mask();
  }

  // Removes bytes from the back (an overflowing queue loses the newest).
  void drop_back(size_t n) {
    size_ -= std::min(n, size_);
    if (size_ == 0) head_ = 0;
  }

  void clear() {
    size_ = 0;
    head_ = 0;
  }

  // Bytes the storage holds without growing.
  size_t capacity() const { return buf_.size(); }

  // Takes the storage of `spare` when it is larger, with this queue's bytes
  // moved into it (spare is left with the smaller storage). Lets an owner
  // make a large storage (reserve) where no lock of its is held and put it
  // in place under the lock at the cost of copying what is queued.
  void adopt_storage(ByteQueue& spare) {
    if (spare.capacity() <= capacity()) return;
    spare.clear();
    move_to(spare, size_);
    std::swap(buf_, spare.buf_);
    std::swap(head_, spare.head_);
    std::swap(size_, spare.size_);
  }

  // Grows the storage to a power of two of at least `want` bytes, laying the
  // queued bytes out from the start. The new storage is written through
  // (zeroed) here, so a queue reserved ahead of its stream pays for fresh
  // memory then and not while its bytes flow.
  void reserve(size_t want) {
    if (want <= buf_.size()) return;
    size_t cap = std::max<size_t>(buf_.size(), 4096);
    while (cap < want) cap *= 2;
    std::vector<uint8_t> grown(cap);
    take_copy(grown.data());
    buf_.swap(grown);
    head_ = 0;
  }

 private:
  size_t mask() const { return buf_.size() - 1; }

  void take_copy(uint8_t* out) const {
    if (size_ == 0) return;
    const size_t first = std::min(size_, buf_.size() - head_);
    std::memcpy(out, buf_.data() + head_, first);
    std::memcpy(out + first, buf_.data(), size_ - first);
  }

  std::vector<uint8_t> buf_;  // size 0 or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace qarn::sim::model
