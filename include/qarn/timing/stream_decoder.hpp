// Stream decoder: turns raw instrument stream bytes (raw64, delta32, packed
// delta) into time tags. Fed in pieces of any size; what cannot be decoded
// yet stays buffered, and the per-input time reconstruction carries across
// calls. Bad data is never an error: the decoder skips, resynchronises or
// drops its lock and goes on.
#pragma once

#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QARN_RAW64_WIDE 1
#else
#define QARN_RAW64_WIDE 0
#endif

namespace qarn::timing {

// The instrument's time-stamp period: a 32-bit count of 3333 ps cycles.
inline constexpr uint64_t kStreamPeriodPs = 3333ull << 32;  // 14,315,125,997,568
// Step between P and the next multiple of 2^41 (delta32 wrap correction).
inline constexpr uint64_t kDelta32WrapStepPs = 7ull * (1ull << 41) - kStreamPeriodPs;

struct PackedAlignment {
  uint64_t drop_bytes = 0;
  uint64_t bit_offset = 0;
  bool found = false;
};

// The instruction sets the decoders' block decoding may use, each a step
// up from the one before: "avx2" is x86-64-v3 (AVX2, BMI2, POPCNT);
// "avx512" adds AVX-512 F, BW, DQ and VL (a Skylake-class server);
// "avx512vbmi" adds AVX-512 VBMI (byte permutes across a whole register).
// Every path gives the same tags; the fastest the processor has is taken.
enum class DecodePath : uint8_t { scalar, avx2, avx512, avx512vbmi };
inline constexpr DecodePath kDecodePaths[] = {DecodePath::scalar, DecodePath::avx2, DecodePath::avx512,
                                              DecodePath::avx512vbmi};

inline const char* decode_path_name(DecodePath p) {
  switch (p) {
    case DecodePath::scalar: return "scalar";
    case DecodePath::avx2: return "avx2";
    case DecodePath::avx512: return "avx512";
    case DecodePath::avx512vbmi: return "avx512vbmi";
  }
  return "scalar";
}

inline bool decode_path_supported(DecodePath p) {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();  // this may run among the static constructors, before the library's own set-up
  const bool v3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  const bool v4 = v3 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                  __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
  switch (p) {
    case DecodePath::scalar: return true;
    case DecodePath::avx2: return v3;
    case DecodePath::avx512: return v4;
    case DecodePath::avx512vbmi: return v4 && __builtin_cpu_supports("avx512vbmi");
  }
  return false;
#else
  return p == DecodePath::scalar;
#endif
}

inline DecodePath decode_path_best() {
  DecodePath best = DecodePath::scalar;
  for (DecodePath p : kDecodePaths)
    if (decode_path_supported(p)) best = p;
  return best;
}

// The path the decoders start with: the best the processor has, or the one
// QARN_DECODE_PATH names (scalar, avx2, avx512, avx512vbmi), so that tests
// and benchmarks can force each path through the dispatch. A name that is
// unknown, or a path the processor lacks, is reported on stderr and the
// best path is taken.
inline DecodePath decode_path_from_environment() {
  const DecodePath best = decode_path_best();
  const char* want = std::getenv("QARN_DECODE_PATH");
  if (want == nullptr || *want == 0) return best;
  for (DecodePath p : kDecodePaths) {
    if (std::strcmp(want, decode_path_name(p)) != 0) continue;
    if (decode_path_supported(p)) return p;
    std::fprintf(stderr, "QARN_DECODE_PATH=%s: this processor lacks the instructions of that path; decoding with %s\n",
                 want, decode_path_name(best));
    return best;
  }
  std::fprintf(stderr, "QARN_DECODE_PATH=%s: unknown (scalar, avx2, avx512, avx512vbmi); decoding with %s\n", want,
               decode_path_name(best));
  return best;
}

// The path the decoders take. Tests set it to each path the processor has
// (never to one it lacks).
inline DecodePath decode_path = decode_path_from_environment();

namespace detail {
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Appends tags to a vector, written in place: the vector is grown a block
// of blank tags at a time (kBlock tags, while that stays within its
// reserved room), and the tags are written over the block while it is
// still in the first-level cache; flush() cuts the vector back to the tags
// committed. The caller
// reserves the vector's room beforehand and calls flush() before it reads
// or changes the vector. A pointer from room() is good until the next
// room(), put() or flush().
class TagAppender {
 public:
  static constexpr size_t kBlock = 256;
  explicit TagAppender(std::vector<TimeTag>& out) : out_(out), size_(out.size()) {}
  TagAppender(const TagAppender&) = delete;
  TagAppender& operator=(const TagAppender&) = delete;
  // Left without flush() (an exception on its way): no block tail stays.
  ~TagAppender() {
    if (out_.size() > size_) out_.resize(size_);
  }
  void put(const TimeTag& tag) {
    *room(1) = tag;
    ++size_;
  }
  // Room for `k` (at most kBlock) tags, written in place and then committed.
  TimeTag* room(size_t k) {
    if (out_.size() < size_ + k) grow(k);
    return out_.data() + size_;
  }
  void commit(size_t k) { size_ += k; }
  // Tags committed to the vector so far (its own and the appended ones).
  size_t size() const { return size_; }
  // The vector's tags (good until the next room(), put() or flush()).
  const TimeTag* data() const { return out_.data(); }
  void flush() {
    if (out_.size() > size_) out_.resize(size_);
  }

 private:
  [[gnu::noinline]] void grow(size_t k) {
    // A vector cut back by its owner since the last flush: go on at its end.
    size_ = std::min(size_, out_.size());
    size_t want = size_ + std::max(k, kBlock);
    if (want > out_.capacity()) want = std::max(size_ + k, out_.capacity());
    // Copied from a block of blank tags: one 16-byte store per tag, where
    // value-initialisation writes the input and the time one by one.
    static constexpr TimeTag kBlank[kBlock] = {};
    while (out_.size() < want) {
      const size_t n = std::min(want - out_.size(), kBlock);
      out_.insert(out_.end(), kBlank, kBlank + n);
    }
  }
  std::vector<TimeTag>& out_;
  size_t size_;
};

#if QARN_RAW64_WIDE
// raw64 "ps" words eight at a time with 512-bit vectors, on processors that
// have them (see raw64_wide_blocks).
#define QARN_RAW64_WIDE_TARGET __attribute__((target("avx512f,avx512bw")))

inline bool raw64_wide_supported() {
  __builtin_cpu_init();  // this may run among the static constructors, before the library's own set-up
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// Whether raw64 "ps" runs take the vector blocks: on where the processor
// has them. The results are the same either way; tests turn it off to check
// the word-by-word run on the same machine.
inline bool raw64_wide_blocks = raw64_wide_supported() && decode_path >= DecodePath::avx512;

#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Decodes up to `blocks` blocks of eight raw64 "ps" words from `p` into
// `dst`, while a block is the common case: every word below P with its
// fixed bits clear, of an input in `valid`, and no word a step back of
// more than half a period from its input's value before it (so no wrap
// and no offset changes). `last`/`offset` are the four inputs' values and
// wrap offsets (ps); the inputs' last values are written back. Returns the
// blocks decoded; the first block refused is left to the word-by-word run.
//
// The wrap test is not made word by word. A word's value before it is its
// input's value from before the call, or that of an earlier word of the
// call. `top` is the largest of the values of the blocks so far and the
// values from before the call of their inputs; when it lies within half a
// period above every word of the block, no word of the block wraps. (It
// is a running maximum, so the blocks do not wait for each other's
// reduction over the lanes.)
QARN_RAW64_WIDE_TARGET inline size_t raw64_ps_blocks_wide(const uint8_t* p, size_t blocks, uint64_t* last,
                                                          const uint64_t* offset, unsigned valid, TimeTag* dst) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, channel) == 0 && offsetof(TimeTag, time_ps) == 8);
  const __m512i swap = _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
                                       15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7,
                                       8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i value_mask = _mm512_set1_epi64(0x1FFFFFFFFFFFFFFFll);
  const __m512i period = _mm512_set1_epi64(static_cast<int64_t>(kStreamPeriodPs));
  const __m512i half = _mm512_set1_epi64(static_cast<int64_t>(kStreamPeriodPs / 2));
  const __m512i valid_bits = _mm512_set1_epi64(valid);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i lo_tags = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i hi_tags = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  const __m512i offsets = _mm512_maskz_loadu_epi64(0x0F, offset);
  const __m512i before_call = _mm512_maskz_loadu_epi64(0x0F, last);
  __m512i top = _mm512_setzero_si512();
  __m512i seen = _mm512_setzero_si512();  // per block, a bit per input present (OR over the blocks)
  size_t b = 0;
  for (; b < blocks; ++b) {
    const __m512i w = _mm512_shuffle_epi8(_mm512_loadu_si512(p + 64 * b), swap);
    const __m512i n = _mm512_srli_epi64(w, 61);
    const __m512i v = _mm512_and_si512(w, value_mask);
    // The block's largest value or value before the call, in every lane.
    __m512i hi = _mm512_max_epu64(v, _mm512_permutexvar_epi64(n, before_call));
    hi = _mm512_max_epu64(hi, _mm512_shuffle_i64x2(hi, hi, 0x4E));
    hi = _mm512_max_epu64(hi, _mm512_shuffle_i64x2(hi, hi, 0xB1));
    hi = _mm512_max_epu64(hi, _mm512_shuffle_epi32(hi, _MM_PERM_BADC));
    top = _mm512_max_epu64(top, hi);
    const __mmask8 ok = _mm512_cmplt_epu64_mask(v, period) &
                        _mm512_test_epi64_mask(_mm512_srlv_epi64(valid_bits, n), one) &
                        _mm512_cmple_epu64_mask(_mm512_sub_epi64(top, v), half);
    if (ok != 0xFF) break;
    seen = _mm512_or_si512(seen, _mm512_sllv_epi64(one, n));
    const __m512i t = _mm512_add_epi64(v, _mm512_permutexvar_epi64(n, offsets));
    TimeTag* const out = dst + 8 * b;
    _mm512_storeu_si512(out, _mm512_permutex2var_epi64(n, lo_tags, t));
    _mm512_storeu_si512(out + 4, _mm512_permutex2var_epi64(n, hi_tags, t));
  }
  // Each input seen takes the value of its last word (read back from the
  // words decoded, the newest first).
  // (The lanes are ORed one by one: GCC 12's own _mm512_reduce_or_epi64
  // reads a deliberately undefined value, which it reports as uninitialised
  // when compiled for debugging.)
  alignas(64) uint64_t seen_lanes[8];
  _mm512_store_si512(seen_lanes, seen);
  uint64_t seen_any = 0;
  for (const uint64_t lane : seen_lanes) seen_any |= lane;
  unsigned left = static_cast<unsigned>(seen_any);
  for (size_t i = 8 * b; left != 0 && i-- > 0;) {
    const uint64_t w = load_be64(p + 8 * i);
    const unsigned n = static_cast<unsigned>(w >> 61);
    if ((left >> n) & 1u) {
      last[n] = w & 0x1FFFFFFFFFFFFFFFull;
      left &= ~(1u << n);
    }
  }
  return b;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Whether delta32 runs take the vector blocks (d32_blocks_wide): on where
// the processor has them; tests turn it off to check the word-by-word run.
#define QARN_D32_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))
inline bool d32_wide_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
}
inline bool d32_wide_blocks = d32_wide_supported() && decode_path >= DecodePath::avx512;

// Decodes up to `blocks` blocks of eight delta32 words from `p` into `dst`
// while a block is the common case of the word-by-word run: every word a
// delta (F = 0, K = 10) of an input in `same`, and the block's times, with
// `newest` before them, never going back nor forward by more than
// kDelta32WrapStepPs from one to the next. Then the run would take each
// word (its check against the newest time is the step from the time before
// it, as the times rise) and `newest` ends at the block's last time. The
// first block refused is left to the word-by-word run, which decides it in
// full. `last` holds the four inputs' times and is written back, as is
// `newest`. Returns the blocks decoded.
//
// A word's time is its input's time before the block plus the deltas of
// that input up to it within the block. The sums for inputs 0 and 1 share
// one 64-bit lane (input 1's in the high half), as do those of 2 and 3: a
// block's sums stay below 2^28.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
QARN_D32_WIDE_TARGET inline size_t d32_blocks_wide(const uint8_t* p, size_t blocks, int64_t* last, int64_t& newest,
                                                   unsigned same, TimeTag* dst) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, channel) == 0 && offsetof(TimeTag, time_ps) == 8);
  const __m256i swap = _mm256_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9,
                                       10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  const __m512i kind_mask = _mm512_set1_epi64(0x9E000000);
  const __m512i kind_delta = _mm512_set1_epi64(0x14000000);
  const __m512i delta_mask = _mm512_set1_epi64(0x1FFFFFF);
  const __m512i low_half = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i three = _mm512_set1_epi64(3);
  const __m512i two = _mm512_set1_epi64(2);
  const __m512i one = _mm512_set1_epi64(1);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i same_bits = _mm512_set1_epi64(same);
  const __m512i wrap_step = _mm512_set1_epi64(static_cast<int64_t>(kDelta32WrapStepPs));
  const __m512i lo_tags = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i hi_tags = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  // Lane 7 of each pair's sums to the lanes of its two inputs.
  const __m512i tot_index = _mm512_set_epi64(0, 0, 0, 0, 15, 15, 7, 7);
  const __m512i tot_shift = _mm512_set_epi64(0, 0, 0, 0, 32, 0, 32, 0);
  __m512i times = _mm512_maskz_loadu_epi64(0x0F, last);
  __m512i prev = _mm512_set1_epi64(newest);  // lane 7: the time before the block
  size_t b = 0;
  for (; b < blocks; ++b) {
    const __m256i raw = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * b)), swap);
    const __m512i w = _mm512_cvtepu32_epi64(raw);
    const __m512i n = _mm512_and_si512(_mm512_srli_epi64(w, 29), three);
    const __mmask8 kind_ok = _mm512_cmpeq_epi64_mask(_mm512_and_si512(w, kind_mask), kind_delta) &
                             _mm512_test_epi64_mask(_mm512_srlv_epi64(same_bits, n), one);
    const __m512i d = _mm512_and_si512(w, delta_mask);
    const __mmask8 odd = _mm512_test_epi64_mask(n, one);
    const __mmask8 low_pair = _mm512_cmplt_epu64_mask(n, two);
    const __m512i f = _mm512_mask_slli_epi64(d, odd, d, 32);
    __m512i a = _mm512_maskz_mov_epi64(low_pair, f);
    __m512i c = _mm512_maskz_mov_epi64(static_cast<__mmask8>(~low_pair), f);
    a = _mm512_add_epi64(a, _mm512_alignr_epi64(a, zero, 7));
    c = _mm512_add_epi64(c, _mm512_alignr_epi64(c, zero, 7));
    a = _mm512_add_epi64(a, _mm512_alignr_epi64(a, zero, 6));
    c = _mm512_add_epi64(c, _mm512_alignr_epi64(c, zero, 6));
    a = _mm512_add_epi64(a, _mm512_alignr_epi64(a, zero, 4));
    c = _mm512_add_epi64(c, _mm512_alignr_epi64(c, zero, 4));
    __m512i sum = _mm512_mask_mov_epi64(a, static_cast<__mmask8>(~low_pair), c);
    sum = _mm512_and_si512(_mm512_mask_srli_epi64(sum, odd, sum, 32), low_half);
    const __m512i t = _mm512_add_epi64(_mm512_permutexvar_epi64(n, times), sum);
    const __m512i step = _mm512_sub_epi64(t, _mm512_alignr_epi64(t, prev, 7));
    if ((kind_ok & _mm512_cmple_epu64_mask(step, wrap_step)) != 0xFF) break;
    const __m512i tot = _mm512_srlv_epi64(_mm512_permutex2var_epi64(a, tot_index, c), tot_shift);
    times = _mm512_add_epi64(times, _mm512_and_si512(tot, low_half));
    prev = t;
    TimeTag* const out = dst + 8 * b;
    _mm512_storeu_si512(out, _mm512_permutex2var_epi64(n, lo_tags, t));
    _mm512_storeu_si512(out + 4, _mm512_permutex2var_epi64(n, hi_tags, t));
  }
  alignas(64) int64_t lanes[8];
  _mm512_store_si512(lanes, times);
  for (int k = 0; k < 4; ++k) last[k] = lanes[k];
  _mm512_store_si512(lanes, prev);
  newest = lanes[7];
  return b;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // QARN_RAW64_WIDE

// The plain path's output: appended one tag at a time.
struct TagPusher {
  std::vector<TimeTag>& out;
  void put(const TimeTag& tag) { out.push_back(tag); }
  void flush() {}
};

// Packed-delta alignment search (packed_delta.hpp). Candidate starts whose
// bits differ by a multiple of R read the same records; one scan simulates
// all candidates of one residue of the start bit modulo R.
struct PackedProbeRun {
  int p;             // input whose completed sync waits for its plain record, -1 none
  unsigned left;     // records left in the open sync group
  unsigned group;    // input of the open group (0 when none is open)
  unsigned synced;   // mask of inputs in step
  uint64_t counts[4];
  uint64_t s;        // record index after the last reset (valid once resets > 0)
  uint64_t resets;
  unsigned users;
  unsigned key() const { return static_cast<unsigned>(p + 1) | left << 3 | group << 9 | synced << 11; }
};
struct PackedProbeCand {
  uint64_t b, o, j, e;  // byte, bit, first record index and end index within the residue class
                        // (e is not kept up to date where every window ends at the scan's record)
  unsigned run;
  int64_t off[4];       // run counts minus own counts, until the run resets
  uint64_t s;           // own reset position, until the run resets
  uint64_t resets_at;
};
// A scored candidate; `order` breaks ties towards the earlier candidate.
struct PackedProbeScore {
  bool set = false;
  uint64_t synced = 0, lo = 0, hi = 0, total = 0, pos = 0, order = 0;
};
struct PackedProbeScan {
  static constexpr unsigned kMaxCands = 65;
  PackedProbeCand cands[kMaxCands];
  PackedProbeRun runs[kMaxCands];
  unsigned alive[kMaxCands];
  unsigned count, n_runs, n_alive, next_start, next_end;
  uint64_t k;  // next record to simulate
  // Best and best unbalanced candidate scored: of the windows that ended
  // before record k, or, in a kept scan, of all windows at record k.
  PackedProbeScore best, unbalanced;
};
// The scans of an unlocked decoder's last search, kept so that the next
// search after more bytes arrive goes on from where they stopped. Valid
// only while `buffer` has only grown at its end since: the decoder resets
// `size` wherever it removes bytes, and so must code that edits `buffer`
// otherwise while the decoder has no lock.
struct PackedProbeMemo {
  std::vector<PackedProbeScan> scans;  // one per residue
  uint64_t size = 0;                   // bytes the scans have seen; 0: nothing kept
  uint32_t delta_bits = 0;
  uint32_t active = 0;
  bool internal = false;
  // Records the kept scans have simulated, over the decoder's life: bytes
  // fed a few at a time must cost records in proportion to the bytes, not
  // to the square of the buffer.
  uint64_t records_simulated = 0;
};
}  // namespace detail

class StreamDecoder {
 public:
  struct RawState {
    uint64_t last = 0;
    bool valid = false;
  };

  explicit StreamDecoder(const StreamFileHeader& h) : header(h), fine_lut(FineLut::default_table()) {
    if (header.delta_bits == 0) header.delta_bits = 16;
    if (header.quantum_ps == 0) header.quantum_ps = 8;
    quantum_shift = static_cast<uint32_t>(__builtin_ctz(header.quantum_ps));
  }

  // Decodes the bytes by the header's format, after what is buffered from
  // earlier calls. A null pointer or zero size decodes what is already
  // buffered. Whole words and records are decoded from the caller's bytes
  // where they lie; only what cannot be decoded yet is kept.
  std::vector<TimeTag> feed(const uint8_t* data, size_t size) {
    std::vector<TimeTag> out;
    feed_into(data, size, out);
    return out;
  }

  // As feed(), but the tags are appended to `out`: a caller that clears and
  // reuses one vector from call to call keeps its storage, so a long stream
  // costs no allocation (nor fresh pages) per call.
  void feed_into(const uint8_t* data, size_t size, std::vector<TimeTag>& out) {
    switch (header.format) {
      case Format::delta32:
        feed_words(data, size, kDelta32Word, out, [this](const uint8_t* p, size_t n, size_t stop, auto& sink) {
          return decode_delta32(p, n, stop, sink);
        });
        return;
      case Format::packed_delta: feed_packed_fast(data, size, out); return;
      case Format::raw64: {
        const bool raw_cf = raw64_is_cf();
        feed_words(data, size, kRaw64Word, out, [this, raw_cf](const uint8_t* p, size_t n, size_t stop, auto& sink) {
          return raw_cf ? decode_raw64_words<true>(p, n, stop, sink) : decode_raw64_words<false>(p, n, stop, sink);
        });
        return;
      }
      default:
        if (data && size) buffer.insert(buffer.end(), data, data + size);
        return;
    }
  }

  // The plain path, kept as the reference of the fast one: appends the bytes
  // to the buffer and decodes the buffer a word or record at a time. Every
  // result and every state it leaves equals feed()'s.
  std::vector<TimeTag> feed_plain(const uint8_t* data, size_t size) {
    if (data && size) buffer.insert(buffer.end(), data, data + size);
    switch (header.format) {
      case Format::delta32: return feed_delta32();
      case Format::packed_delta: return feed_packed_delta();
      case Format::raw64: {
        std::vector<TimeTag> out;
        out.reserve(buffer.size() / 8);
        detail::TagPusher sink{out};
        const size_t used = raw64_is_cf() ? decode_raw64_words<true>(buffer.data(), buffer.size(), buffer.size(), sink)
                                          : decode_raw64_words<false>(buffer.data(), buffer.size(), buffer.size(), sink);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        return out;
      }
      default: return {};
    }
  }

  // raw64: decodes every whole word buffered, appending to `out`, and removes
  // the consumed bytes (fewer than 8 stay).
  void decode_raw64_buffer(std::vector<TimeTag>& out) {
    out.reserve(out.size() + buffer.size() / 8);
    detail::TagAppender sink(out);
    const size_t used = raw64_is_cf() ? decode_raw64_words<true>(buffer.data(), buffer.size(), buffer.size(), sink)
                                      : decode_raw64_words<false>(buffer.data(), buffer.size(), buffer.size(), sink);
    sink.flush();
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  }

  std::vector<TimeTag> feed_delta32();
  std::vector<TimeTag> feed_packed_delta();
  void consume_packed_records(uint64_t n);
  void drop_packed_lock();
  void packed_debug_log(const std::string& line) const;
  PackedAlignment probe_packed_alignment(int W, int R) const;

  // Newest decoded time over all inputs; inputs that have no time yet are
  // placed in the period nearest to it.
  bool newest_time(int64_t& out) const {
    bool have = false;
    int64_t best = 0;
    auto consider = [&](int64_t t) {
      if (!have || t > best) best = t;
      have = true;
    };
    for (int n = 0; n < 4; ++n) {
      if (raw_state[n].valid) consider(raw_time_of(n));
      if (d32_valid[n]) consider(d32_last[n]);
    }
    out = best;
    return have;
  }

  StreamFileHeader header;
  FineLut fine_lut;
  std::vector<uint8_t> buffer;
  uint64_t bit_offset = 0;
  std::array<RawState, 4> raw_state{};
  std::array<uint64_t, 4> raw_offset{};
  std::array<int64_t, 4> d32_last{};
  std::array<bool, 4> d32_valid{};
  // delta32: the instrument's clock (modulo 2^41) at each input's last tag.
  std::array<uint64_t, 4> d32_clock{};
  // delta32: the full clock (modulo P) is known since a wrap was seen: it
  // read `d32_ref_clock` at decoded time `d32_ref_time`.
  bool d32_clock_known = false;
  int64_t d32_ref_time = 0;
  uint64_t d32_ref_clock = 0;
  // delta32: the newest decoded tag over all inputs and its clock (mod 2^41).
  bool d32_newest_valid = false;
  int64_t d32_newest_time = 0;
  uint64_t d32_newest_clock = 0;
  bool d32_synced = false;
  uint32_t d32_phase = 0;
  uint32_t d32_base_low = 0;
  uint64_t d32_base = 0;
  bool d32_base_pending = false;
  uint64_t d32_overflow = 0;
  std::array<int64_t, 4> packed_last{};
  std::array<bool, 4> packed_has_time{};
  std::array<uint64_t, 4> packed_overflow{};
  uint32_t quantum_shift = 3;
  int32_t sync_chunks_left = 0;
  uint32_t sync_channel = 0;
  uint64_t sync_value = 0;
  uint32_t sync_bits = 0;
  int32_t pending_sync_channel = -1;
  int64_t pending_sync_time = 0;
  bool locked = false;
  mutable uint64_t debug_lines = 0;
  // Packed delta: newest trusted time of the stream, kept across lost locks,
  // so inputs that sync after a drop (or late) land in the right period.
  int64_t packed_epoch = 0;
  bool packed_epoch_valid = false;
  // Packed delta: the current lock has re-synced an input that already had
  // a time, so its delta-built times may advance `packed_epoch`.
  bool packed_lock_held = false;
  // Packed delta: the alignment search so far while not locked.
  detail::PackedProbeMemo packed_probe_memo;

  // Breaks found in the stream: stream bytes went missing (the instrument's
  // FIFO overflowed while the host did not read) or arrived damaged, and
  // the decoder lost a lock that had proved itself: a packed-delta lock
  // under which an input's sync agreed with its running time, or delta32
  // sync once a tag had been decoded. One per loss of the lock; the
  // stream's first search (joined in its middle) is not one.
  uint64_t stream_breaks = 0;
  // Stream bytes discarded while searching for the lock again after a break
  // (delta32: from the word that broke sync up to the next sync word).
  uint64_t break_skipped_bytes = 0;
  // The newest decoded time before the latest break that kept the time
  // order, in ps: the recording's tags have their gap just after it (a time
  // decoded after the lost bytes, even one that raised the epoch, is not
  // it). 0 before the first break.
  int64_t last_break_after_ps = 0;

 private:
  // Time of input n's last raw64 value, in ps, for either layout.
  int64_t raw_time_of(int n) const {
    const bool raw_cf = detail::ascii_lowered(header.raw64_tag_format) == "raw_cf";
    if (raw_cf) return static_cast<int64_t>((raw_state[n].last + raw_offset[n]) * 3333u);
    return static_cast<int64_t>(raw_state[n].last + raw_offset[n]);
  }

  // Wrap offset (a multiple of `period`, in the unit of `value`) that puts
  // the first value of an input nearest to `reference`, never below 0.
  static uint64_t nearest_period_offset(uint64_t value, int64_t reference, uint64_t period) {
    if (reference <= 0 || static_cast<uint64_t>(reference) <= value) return 0;
    const uint64_t ahead = static_cast<uint64_t>(reference) - value;
    uint64_t k = ahead / period;
    if (ahead - k * period > period / 2) ++k;
    return k * period;
  }

  bool raw64_is_cf() const { return detail::ascii_lowered(header.raw64_tag_format) == "raw_cf"; }

  // Word formats (raw64: word 8, delta32: word 4). `decode(p, n, stop, sink)`
  // decodes from the start of p[0, n) while its position is below `stop`
  // and returns the bytes it used; the rest waits for more. Bytes left from
  // the previous call (fewer than two words) are joined with the first two
  // words' worth of new bytes and decoded until the position reaches the new
  // bytes (a word that starts in the old bytes ends in the joined ones); the
  // rest is decoded where it lies and only its unused tail is kept.
  template <class Decode>
  void feed_words(const uint8_t* data, size_t size, size_t word, std::vector<TimeTag>& out, Decode decode) {
    if (!data) size = 0;
    out.reserve(out.size() + (buffer.size() + size) / word);
    detail::TagAppender sink(out);
    const size_t stitch = 2 * word;
    size_t from = 0;
    if (!buffer.empty() || size == 0) {
      const size_t b = buffer.size();
      const bool join = b < stitch && size >= stitch;
      buffer.insert(buffer.end(), data, data + (join ? stitch : size));
      const size_t used = decode(buffer.data(), buffer.size(), join ? b : buffer.size(), sink);
      if (!join || used < b) {
        // Everything is in the buffer (no stop short of it was reached).
        if (join) buffer.insert(buffer.end(), data + stitch, data + size);
        const size_t more = join ? decode(buffer.data() + used, buffer.size() - used, buffer.size() - used, sink) : 0;
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used + more));
        sink.flush();
        return;
      }
      from = used - b;
      buffer.clear();
    }
    const size_t used = decode(data + from, size - from, size - from, sink);
    buffer.assign(data + from + used, data + size);
    sink.flush();
  }

  static constexpr size_t kRaw64Word = 8;
  static constexpr size_t kDelta32Word = 4;

  // raw64 words from the start of data[0, size) while the position is below
  // `stop`; returns the bytes used. A word that fails the layout's fixed
  // bits costs one byte: the search goes on at the next byte.
  template <bool RawCf, class Sink>
  size_t decode_raw64_words(const uint8_t* data, size_t size, size_t stop, Sink& out) {
    constexpr uint64_t kMask = RawCf ? 0x9FFFE00000000000ull : 0x9FFFF00000000000ull;
    constexpr uint64_t kWant = RawCf ? 0x14B8600000000000ull : 0ull;
    constexpr uint64_t kPeriod = RawCf ? (1ull << 32) : kStreamPeriodPs;
    constexpr uint64_t kHalf = kPeriod / 2;
    const int64_t* lut = fine_lut.ps.data();
    const uint64_t lut_size = fine_lut.ps.size();
    size_t p = 0;
    while (p < stop && p + 8 <= size) {
      const uint64_t w = detail::load_be64(data + p);
      if constexpr (std::is_same_v<Sink, detail::TagAppender>) {
        // A run starts at a word that passes the fixed bits; one that takes
        // nothing leaves that word to the step below.
        if ((w & kMask) == kWant) {
          const size_t q = raw64_run<RawCf>(data, size, stop, p, out);
          if (q != p) {
            p = q;
            continue;
          }
        }
      }
      if ((w & kMask) != kWant) {
        ++p;
        continue;
      }
      p += 8;
      const int n = static_cast<int>((w >> 61) & 3u);
      uint64_t v;
      if constexpr (RawCf) {
        v = (w >> 13) & 0xFFFFFFFFull;
      } else {
        v = w & 0xFFFFFFFFFFFull;  // below 2^44 < 2P: one subtraction reduces it
        if (v >= kStreamPeriodPs) v -= kStreamPeriodPs;
      }
      RawState& st = raw_state[n];
      if (st.valid) {
        if (v < st.last && st.last - v > kHalf) raw_offset[n] += kPeriod;
      } else {
        int64_t newest = 0;
        if (newest_time(newest)) {
          const int64_t ref = RawCf ? newest / 3333 : newest;
          raw_offset[n] = nearest_period_offset(v, ref, kPeriod);
        }
      }
      st.last = v;
      st.valid = true;
      int64_t t;
      if constexpr (RawCf) {
        t = static_cast<int64_t>((v + raw_offset[n]) * 3333u);
        const uint64_t f = w & 0x1FFFu;
        if (f < lut_size) t -= lut[f];
      } else {
        t = static_cast<int64_t>(v + raw_offset[n]);
      }
      out.put(TimeTag{static_cast<uint8_t>(n), t});
    }
    return p;
  }

  // The common case of decode_raw64_words, many words at a time: words that
  // pass the layout's fixed bits, of inputs that have a value already (and,
  // for "ps", a value below P). The state is kept in locals: the tag stores
  // (a byte each for the input) could alias members and force a reload per
  // tag. "ps" words go eight at a time through the vector blocks where the
  // processor has them (detail::raw64_ps_blocks_wide); a block they refuse
  // goes word by word below, then the blocks go on. Returns the position of
  // the first word not taken (the word step decides it), or where the words
  // end.
  template <bool RawCf>
  size_t raw64_run(const uint8_t* data, size_t size, size_t stop, size_t pos, detail::TagAppender& out) {
    constexpr uint64_t kMask = RawCf ? 0x9FFFE00000000000ull : 0x9FFFF00000000000ull;
    constexpr uint64_t kWant = RawCf ? 0x14B8600000000000ull : 0ull;
    constexpr uint64_t kPeriod = RawCf ? (1ull << 32) : kStreamPeriodPs;
    constexpr int64_t kHalf = static_cast<int64_t>(kPeriod / 2);
    if (size < 8) return pos;
    const size_t end = std::min(stop, size - 7);  // every word starting below `end` is decoded
    if (pos >= end) return pos;
    // Inputs that have a value, as a mask over a word's top three bits (the
    // first of which the fixed bits want clear), and their state.
    unsigned valid = 0;
    struct Input {
      uint64_t last, offset;
    } in[4];
    for (int n = 0; n < 4; ++n) {
      valid |= static_cast<unsigned>(raw_state[n].valid) << n;
      in[n] = {raw_state[n].last, raw_offset[n]};
    }
    if (valid == 0) return pos;
    const int64_t* lut = fine_lut.ps.data();
    const uint64_t lut_size = fine_lut.ps.size();
#if QARN_RAW64_WIDE
    const bool wide = !RawCf && detail::raw64_wide_blocks;
#else
    constexpr bool wide = false;
#endif
    const size_t run = wide ? detail::TagAppender::kBlock : 64;
    const uint8_t* p = data + pos;
    const uint8_t* const p_end = data + end;
    // Below this the words go one by one (a block the vector step refused).
    const uint8_t* one_by_one = p;
    while (p < p_end) {
      const size_t want = std::min<size_t>(run, static_cast<size_t>(p_end - p + 7) / 8);
      TimeTag* const dst = out.room(want);
      TimeTag* tag = dst;
      const uint8_t* const q_end = p + 8 * want;
      for (; p < q_end; p += 8, ++tag) {
#if QARN_RAW64_WIDE
        if (wide && p >= one_by_one) {
          const size_t blocks = static_cast<size_t>(q_end - p) / 64;
          if (blocks != 0) {
            // Copies: the state's address must not escape the word loop.
            uint64_t last[4], offset[4];
            for (int n = 0; n < 4; ++n) last[n] = in[n].last, offset[n] = in[n].offset;
            const size_t done = detail::raw64_ps_blocks_wide(p, blocks, last, offset, valid, tag);
            for (int n = 0; n < 4; ++n) in[n].last = last[n];
            p += 64 * done;
            tag += 8 * done;
            if (done < blocks) one_by_one = p + 64;
            if (p >= q_end) break;
          }
        }
#endif
        const uint64_t w = detail::load_be64(p);
        const unsigned n = static_cast<unsigned>(w >> 61);
        uint64_t v;
        if constexpr (RawCf) {
          if ((w & kMask) != kWant || !((valid >> n) & 1u)) break;
          v = (w >> 13) & 0xFFFFFFFFull;
        } else {
          // Below P: the fixed bits under the input are clear and the value
          // needs no reduction (a value from P up is left to the word step).
          v = w & 0x1FFFFFFFFFFFFFFFull;
          if (v >= kStreamPeriodPs || !((valid >> n) & 1u)) break;
        }
        // Values of a layout lie below its period: a step back of more than
        // half a period is a wrap.
        Input& s = in[n];
        const uint64_t before = s.last;
        s.last = v;
        if (static_cast<int64_t>(before - v) > kHalf) [[unlikely]]
          s.offset += kPeriod;
        int64_t t;
        if constexpr (RawCf) {
          t = static_cast<int64_t>((v + s.offset) * 3333u);
          const uint64_t f = w & 0x1FFFu;
          if (f < lut_size) t -= lut[f];
        } else {
          t = static_cast<int64_t>(v + s.offset);
        }
        ::new (static_cast<void*>(tag)) TimeTag{static_cast<uint8_t>(n), t};
      }
      out.commit(static_cast<size_t>(tag - dst));
      if (p < q_end) break;
    }
    for (int n = 0; n < 4; ++n) {
      raw_state[n].last = in[n].last;
      raw_offset[n] = in[n].offset;
    }
    return static_cast<size_t>(p - data);
  }

  // delta32, one step each: the search for the sync word, a word of a time
  // base, a word after the base (a delta, an overflow count or a control).
  static constexpr uint32_t kD32SyncWord = 0xEB5A55AAu;
  static constexpr uint64_t kD32Range = 1ull << 41;
  static constexpr uint64_t kD32ClockMask = kD32Range - 1;
  // P modulo 2^41 = 2^41 - X: how one wrap of P shows in a clock step.
  static constexpr uint64_t kD32P41 = kStreamPeriodPs & kD32ClockMask;
  // A base that steps back on its own input by less than this is a bad base
  // (the tag is dropped and sync lost).
  static constexpr uint64_t kD32OwnBack = uint64_t{1} << 36;

  template <class Sink>
  size_t decode_delta32(const uint8_t* data, size_t size, size_t stop, Sink& out);
  size_t d32_find_sync(const uint8_t* data, size_t size, size_t stop, size_t pos);
  void d32_time_base_step(uint32_t w);
  bool d32_delta_step(uint32_t w, TimeTag& tag);
  size_t d32_delta_run(const uint8_t* data, size_t size, size_t stop, size_t pos, detail::TagAppender& out);
  void d32_clear_base() {
    d32_base_low = 0;
    d32_base = 0;
    d32_base_pending = false;
    d32_overflow = 0;
  }
  // Called after the word that broke the lock was read: once the stream
  // has broken, that word is counted as skipped with the bytes searched
  // over until the next sync word.
  void d32_lose_sync() {
    if (d32_synced && d32_newest_valid) {
      ++stream_breaks;
      last_break_after_ps = d32_newest_time;
    }
    if (d32_synced && stream_breaks > 0) break_skipped_bytes += 4;
    d32_synced = false;
    d32_phase = 0;
    d32_clear_base();
  }
  static uint64_t d32_wraps_between(uint64_t interval, uint64_t clock_step);
  bool d32_wrapped_since_newest(uint64_t clock) const;
  uint64_t d32_interval_from_last(int n, uint64_t clock, bool with_newest_wrap = true) const;
  void d32_note_tag(int n, int64_t t, uint64_t clock);
  int64_t d32_first_time(uint64_t clock) const;

  void feed_packed_fast(const uint8_t* data, size_t size, std::vector<TimeTag>& out);
};

// delta32 times are rebuilt from the instrument's clock, which runs modulo P
// and reaches the host modulo 2^41 (time bases) or as differences modulo 2^41
// (deltas). Each input keeps the clock reading of its last tag, so a time
// base is just one more step, however many wraps of P lie behind and
// whatever the clock read when the stream began. A wrap of P between two
// tags shows as an extra X in their clock step. Wraps between an input's
// last tag and the newest tag of the stream are counted exactly (decoded
// interval against clock step); a wrap after the newest tag is exact once
// the full clock is known (from the first wrap on: right after a wrap the
// clock is below 2^41), and before that the shorter reading wins.
inline std::vector<TimeTag> StreamDecoder::feed_delta32() {
  std::vector<TimeTag> out;
  out.reserve(buffer.size() / 4);
  detail::TagPusher sink{out};
  const size_t used = decode_delta32(buffer.data(), buffer.size(), buffer.size(), sink);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

// Decodes from the start of data[0, size) while the position is below
// `stop`; returns the bytes used. Without sync, and no sync word ahead, the
// last three bytes stay (they may begin one).
template <class Sink>
size_t StreamDecoder::decode_delta32(const uint8_t* data, size_t size, size_t stop, Sink& out) {
  size_t pos = 0;
  while (pos < stop) {
    if (!d32_synced) {
      pos = d32_find_sync(data, size, stop, pos);
      if (!d32_synced) return pos;
    }
    while (d32_synced && pos < stop && pos + 4 <= size) {
      const uint32_t w = detail::load_be32(data + pos);
      if constexpr (std::is_same_v<Sink, detail::TagAppender>) {
        // A run starts at a delta (F = 0, K = 10) where no count or base
        // waits; one that takes nothing leaves that word to the steps below.
        if ((w & 0x9E000000u) == 0x14000000u && d32_phase == 0 && !d32_base_pending && d32_overflow == 0) {
          const size_t q = d32_delta_run(data, size, stop, pos, out);
          if (q != pos) {
            pos = q;
            continue;
          }
        }
      }
      pos += 4;
      if (w == kD32SyncWord) {
        d32_clear_base();
        d32_phase = 1;
      } else if (d32_phase != 0) {
        d32_time_base_step(w);
      } else {
        TimeTag tag;
        if (d32_delta_step(w, tag)) out.put(tag);
      }
    }
    if (d32_synced) break;
  }
  return pos;
}

// The common case of the delta step, many words at a time: plain deltas of
// inputs that have a time, after no overflow count and no pending base,
// where no wrap of P can lie anywhere. d32_delta_step then takes the delta
// as the interval from its input's last tag, because (a) no wrap lies
// between that tag and the newest tag of the stream and (b) the new clock
// is at most kDelta32WrapStepPs past the newest clock. (a) holds for every
// input whose clock minus time (modulo 2^41) equals the newest tag's: the
// run takes only such inputs, and a delta keeps an input's clock minus time
// as it is, so the newest tag keeps it too. Then the new clock's step past
// the newest clock is the new time's step past the newest time, which
// decides (b) without clocks; each clock is the time plus that offset.
// Every other word is left to d32_delta_step, which decides in full.
// Returns the position of the first word not taken, or where words end.
inline size_t StreamDecoder::d32_delta_run(const uint8_t* data, size_t size, size_t stop, size_t pos,
                                           detail::TagAppender& out) {
  if (!d32_newest_valid || size < 4) return pos;
  const size_t end = std::min(stop, size - 3);  // every word starting below `end` is decoded
  if (pos >= end) return pos;
  const uint64_t offset = (d32_newest_clock - static_cast<uint64_t>(d32_newest_time)) & kD32ClockMask;
  // Inputs the run takes, and their times in locals: the tag stores (a byte
  // each for the input) could alias members and force a reload per tag.
  unsigned same = 0;
  int64_t last[4];
  for (int n = 0; n < 4; ++n) {
    last[n] = d32_last[n];
    const bool in_step = ((d32_clock[n] - static_cast<uint64_t>(d32_last[n])) & kD32ClockMask) == offset;
    same |= static_cast<unsigned>(d32_valid[n] && in_step) << n;
  }
  if (same == 0) return pos;
  int64_t newest = d32_newest_time;
  unsigned touched = 0;
#if QARN_RAW64_WIDE
  const bool wide = detail::d32_wide_blocks;
#else
  constexpr bool wide = false;
#endif
  const size_t run = wide ? detail::TagAppender::kBlock : 64;
  const uint8_t* p = data + pos;
  const uint8_t* const p_end = data + end;
  // Below this the words go one by one (a block the vector step refused).
  const uint8_t* one_by_one = p;
  while (p < p_end) {
    const size_t want = std::min<size_t>(run, static_cast<size_t>(p_end - p + 3) / 4);
    TimeTag* dst = out.room(want);
    size_t k = 0;
    for (; k < want; ++k) {
#if QARN_RAW64_WIDE
      if (wide && p + 4 * k >= one_by_one && want - k >= 8) {
        // An input the blocks leave alone keeps its time, and its clock
        // (its time plus `offset`) too: marking it touched changes nothing.
        const size_t blocks = (want - k) / 8;
        const size_t done = detail::d32_blocks_wide(p + 4 * k, blocks, last, newest, same, dst + k);
        if (done != 0) touched |= same;
        k += 8 * done;
        if (done < blocks) one_by_one = p + 4 * k + 32;
        if (k >= want) break;
      }
#endif
      const uint32_t w = detail::load_be32(p + 4 * k);
      const unsigned n = (w >> 29) & 3u;
      if ((w & 0x9E000000u) != 0x14000000u || !((same >> n) & 1u)) break;  // F = 0, K = 10: a delta
      const int64_t t = last[n] + static_cast<int64_t>(w & 0x1FFFFFFu);
      if (((static_cast<uint64_t>(t) - static_cast<uint64_t>(newest)) & kD32ClockMask) > kDelta32WrapStepPs) break;
      last[n] = t;
      touched |= 1u << n;
      newest = t >= newest ? t : newest;
      ::new (static_cast<void*>(dst + k)) TimeTag{static_cast<uint8_t>(n), t};
    }
    out.commit(k);
    p += 4 * k;
    if (k < want) break;
  }
  for (int n = 0; n < 4; ++n) {
    if (!((touched >> n) & 1u)) continue;
    d32_last[n] = last[n];
    d32_clock[n] = (static_cast<uint64_t>(last[n]) + offset) & kD32ClockMask;
  }
  d32_newest_time = newest;
  d32_newest_clock = (static_cast<uint64_t>(newest) + offset) & kD32ClockMask;
  return static_cast<size_t>(p - data);
}

// Sync step: searches for the sync word from `pos` among the words that
// start below `stop`. Found: sync is taken and the position after the word
// returned. Not found: the position where the search goes on. Every byte
// passed over is searched once (the next search starts where this one
// stopped), so after a break each counts once as skipped.
inline size_t StreamDecoder::d32_find_sync(const uint8_t* data, size_t size, size_t stop, size_t pos) {
  const size_t end = size > 3 ? std::min(stop, size - 3) : 0;
  for (size_t j = pos; j < end; ++j) {
    if (detail::load_be32(data + j) == kD32SyncWord) {
      if (stream_breaks > 0) break_skipped_bytes += j - pos;
      d32_synced = true;
      d32_phase = 1;
      d32_clear_base();
      return j + 4;
    }
  }
  const size_t next = std::max(pos, end);
  if (stream_breaks > 0) break_skipped_bytes += next - pos;
  return next;
}

// Time-base step: the two words after a sync word, low 25 bits then high 16.
inline void StreamDecoder::d32_time_base_step(uint32_t w) {
  const uint32_t F = w >> 31;
  const uint32_t S = (w >> 29) & 3u;
  const uint32_t K = (w >> 25) & 15u;
  const uint32_t V = w & 0x1FFFFFFu;
  const bool control = F == 1 && K == 5;
  if (d32_phase == 1) {
    if (control && S == 1) {
      d32_base_low = V;
      d32_phase = 2;
    } else {
      d32_lose_sync();
    }
    return;
  }
  if (control && S == 2 && V < (1u << 16)) {
    d32_base = (static_cast<uint64_t>(V) << 25) + d32_base_low;
    d32_base_pending = true;
    d32_overflow = 0;
    d32_base_low = 0;
    d32_phase = 0;
  } else {
    d32_lose_sync();
  }
}

// Delta step: a word after the time base. A delta yields a tag (true) once
// its input has a time or a base is pending; an overflow count adds up.
[[gnu::always_inline]] inline bool StreamDecoder::d32_delta_step(uint32_t w, TimeTag& tag) {
  const uint32_t F = w >> 31;
  const uint32_t S = (w >> 29) & 3u;
  const uint32_t K = (w >> 25) & 15u;
  const uint32_t V = w & 0x1FFFFFFu;
  const bool control = F == 1 && K == 5;
  if (F == 0 && K == 10) {
    const int n = static_cast<int>(S);
    const uint64_t d = (d32_overflow << 25) + V;
    d32_overflow = 0;
    uint64_t clock;
    int64_t t;
    if (d32_base_pending) {
      clock = ((d32_base % kD32Range) + d) & kD32ClockMask;
      if (d32_valid[n]) {
        const uint64_t back = d32_interval_from_last(n, clock, false);
        if (back == 0 || back > kD32Range - kD32OwnBack) {
          d32_lose_sync();
          return false;
        }
        t = d32_last[n] + static_cast<int64_t>(d32_interval_from_last(n, clock));
      } else {
        t = d32_first_time(clock);
      }
      d32_base_pending = false;
      d32_base = 0;
    } else if (d32_valid[n]) {
      clock = (d32_clock[n] + d) & kD32ClockMask;
      t = d32_last[n] + static_cast<int64_t>(d32_interval_from_last(n, clock));
    } else {
      return false;
    }
    d32_note_tag(n, t, clock);
    tag = TimeTag{static_cast<uint8_t>(n), t};
    return true;
  }
  if (control && S == 3) return false;  // not the sync word: ignored
  if (control && S == 0 && V < (1u << 16)) {
    if (d32_base_pending) {
      d32_lose_sync();
    } else {
      d32_overflow += V;
    }
    return false;
  }
  d32_lose_sync();
  return false;
}

// Wraps of P that make a clock step of `clock_step` into a true interval
// of `interval` (both modulo 2^41); 0 when none of 0..6 fits.
inline uint64_t StreamDecoder::d32_wraps_between(uint64_t interval, uint64_t clock_step) {
  for (uint64_t w = 0; w <= 6; ++w) {
    if (((clock_step + w * kD32P41) & kD32ClockMask) == (interval & kD32ClockMask)) return w;
  }
  return 0;
}

// Whether the clock wrapped between the newest tag and a tag whose clock
// reads `clock`.
inline bool StreamDecoder::d32_wrapped_since_newest(uint64_t clock) const {
  const uint64_t r = (clock - d32_newest_clock) & kD32ClockMask;
  if (r <= kDelta32WrapStepPs) return false;
  // Just short of 2^41 is a small step back, not a wrap.
  if (!d32_clock_known) return r - kDelta32WrapStepPs < (kD32Range >> 1);
  const int64_t p = static_cast<int64_t>(kStreamPeriodPs);
  const int64_t since = (d32_newest_time - d32_ref_time) % p;
  const uint64_t full = static_cast<uint64_t>(((static_cast<int64_t>(d32_ref_clock) + since) % p + p) % p);
  return full + (r - kDelta32WrapStepPs) >= kStreamPeriodPs;
}

// Interval from input n's last tag to a tag whose clock reads `clock`,
// modulo 2^41, with every wrap of P taken out.
[[gnu::always_inline]] inline uint64_t StreamDecoder::d32_interval_from_last(int n, uint64_t clock, bool with_newest_wrap) const {
  uint64_t w = 0;
  if (d32_newest_valid && d32_newest_time > d32_last[n]) {
    const uint64_t span = static_cast<uint64_t>(d32_newest_time - d32_last[n]);
    w += d32_wraps_between(span, (d32_newest_clock - d32_clock[n]) & kD32ClockMask);
  }
  if (with_newest_wrap && d32_wrapped_since_newest(clock)) ++w;
  return (clock - d32_clock[n] + w * kD32P41) & kD32ClockMask;
}

// Time of an input's first tag from a base: near the newest tag of the
// stream, on either side; the clock itself when there is none.
inline int64_t StreamDecoder::d32_first_time(uint64_t clock) const {
  if (!d32_newest_valid) return static_cast<int64_t>(clock);
  const uint64_t r = (clock - d32_newest_clock) & kD32ClockMask;
  if (d32_wrapped_since_newest(clock)) return d32_newest_time + static_cast<int64_t>(r - kDelta32WrapStepPs);
  if (r >= (kD32Range >> 1)) return d32_newest_time + static_cast<int64_t>(r) - static_cast<int64_t>(kD32Range);
  return d32_newest_time + static_cast<int64_t>(r);
}

[[gnu::always_inline]] inline void StreamDecoder::d32_note_tag(int n, int64_t t, uint64_t clock) {
  if (d32_newest_valid && d32_wrapped_since_newest(clock)) {
    d32_clock_known = true;
    d32_ref_time = t;
    d32_ref_clock = clock;
  }
  d32_last[n] = t;
  d32_valid[n] = true;
  d32_clock[n] = clock;
  if (!d32_newest_valid || t >= d32_newest_time) {
    d32_newest_valid = true;
    d32_newest_time = t;
    d32_newest_clock = clock;
  }
}

}  // namespace qarn::timing

#include <qarn/timing/packed_delta.hpp>
