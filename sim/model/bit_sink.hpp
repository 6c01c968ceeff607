// Bit strings appended to a byte stream, most significant bit first, at
// any bit position: a packed-delta stream's records are not byte aligned,
// so a stretch encoded on its own lands in the stream at the bit where the
// stream stands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qarn::sim::model {

// `count` (1..57) bits of `src` from bit `at` on, right-aligned. `size` is
// the buffer's length in bytes; bits beyond it read as zero.
inline uint64_t read_bits(const uint8_t* src, size_t size, uint64_t at, unsigned count) {
  const size_t byte = static_cast<size_t>(at >> 3);
  uint64_t word = 0;
  if (byte + 8 <= size) {
    std::memcpy(&word, src + byte, 8);
    word = __builtin_bswap64(word);
  } else {
    for (size_t i = 0; i < 8; ++i) word = (word << 8) | (byte + i < size ? src[byte + i] : 0u);
  }
  return (word << (at & 7u)) >> (64 - count);
}

// Overwrites `count` (1..57) bits of `dst` from bit `at` on with `value`.
inline void write_bits(uint8_t* dst, uint64_t at, unsigned count, uint64_t value) {
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t bit = at + i;
    const auto mask = static_cast<uint8_t>(0x80u >> (bit & 7u));
    if ((value >> (count - 1 - i)) & 1u)
      dst[bit >> 3] |= mask;
    else
      dst[bit >> 3] &= static_cast<uint8_t>(~mask);
  }
}

class BitSink {
 public:
  // Bits appended so far.
  uint64_t bits() const { return total_; }

  void reset() {
    acc_ = 0;
    n_ = 0;
    total_ = 0;
  }

  // Appends `count` (0..57) bits of `value`; whole bytes go to `out`.
  void put(uint64_t value, unsigned count, std::vector<uint8_t>& out) {
    if (count == 0) return;
    acc_ = (acc_ << count) | (value & ((uint64_t{1} << count) - 1));
    n_ += count;
    total_ += count;
    while (n_ >= 8) {
      n_ -= 8;
      out.push_back(static_cast<uint8_t>(acc_ >> n_));
    }
    acc_ &= (uint64_t{1} << n_) - 1;
  }

  // Appends bits [from, to) of `src` (`size` bytes).
  void append(const uint8_t* src, size_t size, uint64_t from, uint64_t to, std::vector<uint8_t>& out) {
    if (to <= from) return;
    if (n_ == 0 && (from & 7u) == 0) {  // byte aligned on both sides: copy
      const size_t whole = static_cast<size_t>((to - from) >> 3);
      out.insert(out.end(), src + (from >> 3), src + (from >> 3) + whole);
      total_ += uint64_t{whole} * 8;
      from += uint64_t{whole} * 8;
    }
    if (to - from >= 56) {
      // 56 bits at a time: with the at most 7 bits held back they fill
      // seven whole bytes and leave the same number held back.
      const size_t blocks = static_cast<size_t>((to - from) / 56);
      size_t w = out.size();
      out.resize(w + blocks * 7 + 1);
      uint8_t* o = out.data() + w;
      for (size_t i = 0; i < blocks; ++i) {
        acc_ = (acc_ << 56) | read_bits(src, size, from, 56);
        const uint64_t word = __builtin_bswap64((acc_ >> n_) << 8);
        std::memcpy(o, &word, 8);  // the eighth byte is overwritten next or cut below
        o += 7;
        acc_ &= (uint64_t{1} << n_) - 1;
        from += 56;
      }
      total_ += uint64_t{blocks} * 56;
      out.resize(w + blocks * 7);
    }
    while (from < to) {
      const auto k = static_cast<unsigned>(to - from < 48 ? to - from : 48);
      put(read_bits(src, size, from, k), k, out);
      from += k;
    }
  }

  // Completes the last byte with zero bits.
  void finish(std::vector<uint8_t>& out) {
    if (n_ % 8 != 0) put(0, 8 - n_ % 8, out);
  }

 private:
  uint64_t acc_ = 0;
  unsigned n_ = 0;
  uint64_t total_ = 0;
};

}  // namespace qarn::sim::model
