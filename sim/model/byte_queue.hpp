// A FIFO of bytes: appended at the back, taken from the front.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qarn::sim::model {

class ByteQueue {
 public:
  size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }

  void append(const uint8_t* data, size_t n) {
    if (n) buf_.insert(buf_.end(), data, data + n);
  }

  // Copies up to `max` bytes out and removes them.
  size_t take(uint8_t* out, size_t max) {
    const size_t n = std::min(max, size());
    if (n) std::memcpy(out, buf_.data() + head_, n);
    drop(n);
    return n;
  }

  // Moves up to `max` bytes to the back of `to`.
  size_t move_to(ByteQueue& to, size_t max) {
    const size_t n = std::min(max, size());
    to.append(buf_.data() + head_, n);
    drop(n);
    return n;
  }

  void drop(size_t n) {
    head_ += std::min(n, size());
    if (head_ == buf_.size()) {
      buf_.clear();
      head_ = 0;
    } else if (head_ > (1u << 16) && head_ > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Removes bytes from the back (an overflowing queue loses the newest).
  void drop_back(size_t n) { buf_.resize(buf_.size() - std::min(n, size())); }

  void clear() {
    buf_.clear();
    head_ = 0;
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

}  // namespace qarn::sim::model
