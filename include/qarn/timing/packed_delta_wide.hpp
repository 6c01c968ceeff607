// The 512-bit blocks of the standard packed-delta profile (included by
// packed_delta.hpp, twice: once with VBMI's byte permutes, once without).
// Before each inclusion QARN_PACKED_WIDE_TARGET names the instruction sets
// the functions are compiled for and QARN_PACKED_WIDE_VBMI whether they may
// use VBMI; each inclusion lies in a namespace of its own. Without VBMI the
// records are picked from four 16-byte windows of the block, one in each
// 128-bit lane (packed_wide_windows), by a byte shuffle within the lanes.
// No include guard: this file is meant to be included more than once.

// As packed16_blocks. Each input's running time `cur` is its last time plus
// its collected overflow in ps (mod 2^64): an overflow record adds
// payload << (16 + S), a plain one payload << S, and its tag then carries
// the sum. Within a block that is a prefix sum over the input's lanes, in
// quanta. While the block's overflow counts together stay below 2^16 - 16
// (always, when none reaches 2^13), an input's sum over the block stays
// below 2^32, so inputs 0 and 1 share one prefix sum (input 1 in the upper
// halves of the lanes) and inputs 2 and 3 another; a block with larger
// counts takes one prefix sum per input. The last
// times and counts are not kept per block: at the end the records decoded
// are read backwards up to each input's last plain record (only for inputs
// that had one), whose time is cur less the overflow counted after it. The
// overflow collected over the run is bounded, lane by lane, so that no
// count can pass `calm` before the run stops.
//
// The blocks also take the order check's first look (decode_packed_records)
// at their tags, a group of kOrderGroup blocks at a time: `top` is the newest
// tag time before the run (kPackedNoTime: none), and the newest up to the
// run's last tag afterwards. A group whose oldest tag lies within the slack
// of the newest time before it or in it holds no tag far behind; any other
// group sets `spread`, and the caller then looks at every tag.
template <unsigned B, unsigned S>
QARN_PACKED_WIDE_TARGET uint64_t packed16_blocks_wide(const uint8_t* p0, uint64_t blocks, int64_t* last_io,
                                                      uint64_t* ovf_io, uint32_t plain_ok, uint32_t ovf_ok,
                                                      uint64_t fast_limit, TagAppender& sink, int64_t& top,
                                                      bool& spread) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8 &&
                    std::endian::native == std::endian::little,
                "a tag is written as the channel word and the time word");
  constexpr unsigned kUnit = 16 + S;  // an overflow count's weight in ps, as a shift
  static constexpr PackedLaneLayout<B, uint64_t> kLayout{};
  const PackedWideTables& tb = kPackedWideTables;
  const uint64_t units = fast_limit >> S;  // quanta
  const uint64_t calm = packed_calm(units);
  const uint64_t start_max = packed_most_carried(ovf_io);
  if (start_max > calm) return 0;
  // Lane k (2n + marker) is nonzero where a record of input n with that
  // marker is refused (the all-ones sync start is refused by its own test).
  alignas(64) uint64_t refuse[8];
  for (unsigned n = 0; n < 4; ++n) {
    refuse[2 * n] = ((plain_ok >> n) & 1u) ^ 1u;
    refuse[2 * n + 1] = ((ovf_ok >> n) & 1u) ^ 1u;
  }
  const __m512i v_refuse = _mm512_load_si512(refuse);
  const __m512i v_bytes = _mm512_load_si512(QARN_PACKED_WIDE_VBMI ? kLayout.bytes : kLayout.local);
  const __m512i v_shift = _mm512_load_si512(kLayout.shift);
  const __m512i v_pack = _mm512_load_si512(tb.pack);
  const __m512i v_totals = _mm512_load_si512(tb.totals);
  const __m512i v_halves = _mm512_load_si512(tb.halves);
  const __m512i v_one_hot = _mm512_load_si512(tb.one_hot);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i ovf_cap = _mm512_set1_epi64(static_cast<int64_t>((calm - start_max) / 8));
  const __m512i tags_lo = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i tags_hi = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  alignas(64) uint64_t now[8] = {};
  for (unsigned n = 0; n < 4; ++n) now[n] = static_cast<uint64_t>(last_io[n]) + (ovf_io[n] << kUnit);
  __m512i cur = _mm512_load_si512(now);  // lane n: input n's running time
  __m512i seen = zero;                   // lanes: bit n set where a plain record of input n was decoded
  __m512i collected = zero;              // lanes: overflow counted in this run
  // Tags are written in place, up to `room` of them before the appender is
  // asked for more; never more than the records left can give, so a caller
  // that reserved one tag per record is never made to grow its vector.
  auto ask = [](uint64_t records_left) {
    return static_cast<size_t>(std::min<uint64_t>(TagAppender::kBlock, records_left));
  };
  if (blocks == 0) return 0;
  size_t room = ask(8 * blocks), c = 0;
  TimeTag* w = sink.room(room);
  // A block's records lie in its first kUsed bytes, and the caller lets
  // block i read up to byte 19 i + kUsed + 4 (every record's 8-byte window).
  // Every block but the last is read with a plain 32-byte load (block i + 1
  // covers it); the last one from a copy of its kUsed bytes.
  constexpr unsigned kUsed = (B + 19 * 7) / 8 + 4;
  alignas(32) uint8_t tail[32] = {};
  std::memcpy(tail, p0 + 19 * (blocks - 1), kUsed);
  // The open group's newest and oldest tag times, lane by lane.
  const __m512i no_time = _mm512_set1_epi64(kPackedNoTime);
  const __m512i end_of_time = _mm512_set1_epi64(std::numeric_limits<int64_t>::max());
  __m512i group_max = no_time, group_min = end_of_time;
  constexpr uint64_t kOrderGroup = 16;
  uint64_t i = 0;
  for (; i < blocks; ++i) {
    const uint8_t* const src = i + 1 < blocks ? p0 + 19 * i : tail;
#if QARN_PACKED_WIDE_VBMI
    const __m512i raw = _mm512_zextsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    const __m512i lanes = _mm512_maskz_permutexvar_epi8(0xF0F0F0F0F0F0F0F0ull, v_bytes, raw);
#else
    const __m512i lanes = _mm512_shuffle_epi8(packed_wide_windows<B, uint64_t>(src), v_bytes);
#endif
    const __m512i r = _mm512_srli_epi64(_mm512_sllv_epi64(lanes, v_shift), 45);
    const __m512i k = _mm512_srli_epi64(r, 16);
    const __m512i refused = _mm512_permutexvar_epi64(k, v_refuse);
    const __mmask8 stop =
        _mm512_test_epi64_mask(refused, refused) | _mm512_cmpgt_epu64_mask(collected, ovf_cap);
    if (stop != 0) break;
    // Marked with a count of 2^13 or more (the sync start among them).
    const __mmask8 big = _mm512_cmpgt_epu64_mask(_mm512_and_si512(r, _mm512_set1_epi64(0x1E000)),
                                                 _mm512_set1_epi64(0x10000));
    const __mmask8 marked = _mm512_test_epi64_mask(r, _mm512_set1_epi64(0x10000));
    const __mmask8 plain = static_cast<__mmask8>(~marked);
    const __m512i n = _mm512_srli_epi64(r, 17);
    const __m512i payload = _mm512_and_si512(r, _mm512_set1_epi64(0xFFFF));
    // A block with a larger count still shares the prefix sums while its
    // counts together stay below kPairCounts (an input's sum is then below
    // kPairCounts << 16 plus eight plain payloads, under 2^32).
    constexpr uint64_t kPairCounts = 0xFFF0;
    const bool paired =
        big == 0 ||
        static_cast<uint64_t>(_mm512_reduce_add_epi64(_mm512_maskz_mov_epi64(marked, payload))) < kPairCounts;
    __m512i times;
    if (paired) {
      const __m512i place = _mm512_permutexvar_epi64(k, v_pack);
      const __m512i quanta = _mm512_sllv_epi64(payload, place);
      const __mmask8 upper_pair = _mm512_test_epi64_mask(r, _mm512_set1_epi64(0x40000));  // n >= 2
      const __m512i sum01 = packed_wide_prefix(_mm512_maskz_mov_epi64(static_cast<__mmask8>(~upper_pair), quanta));
      const __m512i sum23 = packed_wide_prefix(_mm512_maskz_mov_epi64(upper_pair, quanta));
      const __m512i mine = _mm512_mask_blend_epi64(upper_pair, sum01, sum23);
      const __m512i own = _mm512_and_si512(
          _mm512_srlv_epi64(mine, _mm512_and_si512(place, _mm512_set1_epi64(32))), low32);
      times = _mm512_add_epi64(_mm512_permutexvar_epi64(n, cur), _mm512_slli_epi64(own, S));
      const __m512i total = _mm512_and_si512(_mm512_srlv_epi64(_mm512_permutex2var_epi64(sum01, v_totals, sum23),
                                                               v_halves),
                                             low32);
      cur = _mm512_add_epi64(cur, _mm512_slli_epi64(total, S));
    } else {
      if (_mm512_cmpeq_epi64_mask(_mm512_and_si512(r, _mm512_set1_epi64(0x1FFFF)), _mm512_set1_epi64(0x1FFFF)) !=
          0)
        break;
      __m512i add = _mm512_slli_epi64(payload, S);
      add = _mm512_mask_slli_epi64(add, marked, add, 16);
      times = zero;
      __m512i next = cur;
      for (unsigned q = 0; q < 4; ++q) {
        const __m512i key = _mm512_load_si512(tb.keys[q]);
        const __mmask8 its = _mm512_cmpeq_epi64_mask(n, key);
        const __m512i sum =
            _mm512_add_epi64(packed_wide_prefix(_mm512_maskz_mov_epi64(its, add)), _mm512_permutexvar_epi64(key, cur));
        times = _mm512_mask_mov_epi64(times, its, sum);
        next = _mm512_mask_permutexvar_epi64(next, static_cast<__mmask8>(1u << q), _mm512_set1_epi64(7), sum);
      }
      cur = next;
    }
    if (c + 8 > room) {
      sink.commit(c);
      room = ask(8 * (blocks - i));
      w = sink.room(room);
      c = 0;
    }
    const __m512i nc = _mm512_maskz_compress_epi64(plain, n);
    const __m512i tc = _mm512_maskz_compress_epi64(plain, times);
    _mm512_storeu_si512(static_cast<void*>(w + c), _mm512_permutex2var_epi64(nc, tags_lo, tc));
    _mm512_storeu_si512(static_cast<void*>(w + c + 4), _mm512_permutex2var_epi64(nc, tags_hi, tc));
    c += static_cast<size_t>(__builtin_popcount(plain));
    seen = _mm512_mask_or_epi64(seen, plain, seen, _mm512_permutexvar_epi64(n, v_one_hot));
    collected = _mm512_mask_add_epi64(collected, marked, collected, payload);
    group_max = _mm512_mask_max_epi64(group_max, plain, group_max, times);
    group_min = _mm512_mask_min_epi64(group_min, plain, group_min, times);
    if (i % kOrderGroup == kOrderGroup - 1) {
      const int64_t hi = std::max<int64_t>(top, _mm512_reduce_max_epi64(group_max));
      spread |= packed_far_behind(hi, static_cast<int64_t>(_mm512_reduce_min_epi64(group_min)));
      top = hi;
      group_max = no_time;
      group_min = end_of_time;
    }
  }
  {
    const int64_t hi = std::max<int64_t>(top, _mm512_reduce_max_epi64(group_max));
    spread |= packed_far_behind(hi, static_cast<int64_t>(_mm512_reduce_min_epi64(group_min)));
    top = hi;
  }
  sink.commit(c);
  _mm512_store_si512(now, cur);
  const uint64_t had_tag = static_cast<uint64_t>(_mm512_reduce_or_epi64(seen));
  packed16_settle_run<B, S>(p0, i, had_tag, now, last_io, ovf_io);
  return i;
}

// Standard profile, locked, with vectors: blocks of sixteen records (38
// bytes, so B is again the same for every block) in which every overflow
// count is followed at once by a plain record of its own input, as the
// instrument sends them: a count then only adds to the delta of the record
// after it, and the two fold into one tag. A stream with many counts (long
// gaps) thus costs per tag, not per record. In two passes over a chunk of
// blocks: the first reads the records, folds each count into the record
// after it and compacts the plain records (their inputs and quanta, counts
// folded in) into a staging area; the second turns the staged records into
// tags eight at a time, each input's times a prefix sum over its lanes (as
// in packed16_blocks_wide, two inputs sharing one while the group's counts
// together stay small). A block with any other record (a count followed by
// anything else, a record refused by `plain_ok` or `ovf_ok`, a sync start)
// stops the run untouched; the records before it are decoded exactly as the
// per-record code decodes them. A count at the end of the run, whose record
// is not decoded yet, goes to its input's overflow count.
//
// Each input's running time `cur` is, as there, its last time plus its
// collected overflow, so a count carried in from before the run is added
// to the input's first tag. The first tag of an input may carry that count
// and one more; the run does not start while a count carried in could take
// such a delta past `fast_limit`. The order check's first look is taken on
// every two groups of tags (as for packed16_blocks_wide, through `top` and
// `spread`): a pair whose oldest tag lies within the slack of the newest
// time before it or in it holds no tag far behind; any other pair is asked
// tag by tag while it is in the cache. Returns the blocks decoded; block i
// reads p[38 i, 38 i + 40).
template <unsigned B, unsigned S>
QARN_PACKED_WIDE_TARGET uint64_t packed16_folded_wide(const uint8_t* p0, uint64_t blocks, int64_t* last_io,
                                                      uint64_t* ovf_io, uint32_t plain_ok, uint32_t ovf_ok,
                                                      uint64_t fast_limit, TagAppender& sink, int64_t& top_io,
                                                      bool& spread_io) {
  static_assert(sizeof(TimeTag) == 16 && offsetof(TimeTag, time_ps) == 8 &&
                    std::endian::native == std::endian::little,
                "a tag is written as the channel word and the time word");
  constexpr unsigned kUnit = 16 + S;             // an overflow count's weight in ps, as a shift
  constexpr unsigned kBytes = (B + 19 * 15) / 8 + 4;  // bytes a block reads
  static constexpr PackedLaneLayout<B, uint32_t> kLayout{};
  const PackedWideTables& tb = kPackedWideTables;
  const uint64_t units = fast_limit >> S;  // quanta
  // An input's first tag adds at most its carried count, one folded count
  // (below 2^16) and a payload: within fast_limit while the carried counts
  // stay at or below `calm`.
  const uint64_t calm = packed_calm(units);
  const uint64_t start_max = packed_most_carried(ovf_io);
  if (blocks == 0 || calm == 0 || start_max > calm) return 0;
  // Bit k (2n + marker) is set where a record of input n with that marker
  // is refused (the all-ones sync start is refused by its own test).
  const uint32_t refuse = packed_refused_kinds(plain_ok, ovf_ok);
  const __m512i v_refuse = _mm512_set1_epi32(static_cast<int>(refuse));
  const __m512i v_bytes = _mm512_load_si512(QARN_PACKED_WIDE_VBMI ? kLayout.bytes : kLayout.local);
  const __m512i v_shift = _mm512_load_si512(kLayout.shift);
  const __m512i v_totals = _mm512_load_si512(tb.totals);
  const __m512i v_halves = _mm512_load_si512(tb.halves);
  const __m512i zero = _mm512_setzero_si512();
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i tags_lo = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
  const __m512i tags_hi = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
  // Byte j of the first lane: the upper byte of lane j's count (bits 24-31).
  [[maybe_unused]] const __m512i v_count_bytes = _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, 0x3B332B231B130B03);
  alignas(64) uint64_t now[8] = {};
  for (unsigned n = 0; n < 4; ++n) now[n] = static_cast<uint64_t>(last_io[n]) + (ovf_io[n] << kUnit);
  __m512i cur = _mm512_load_si512(now);  // lane n: input n's running time
  __m512i seen = zero;                   // lanes: bit n set where a tag of input n was made
  // Staged plain records: input and quanta. A chunk of kChunk blocks with
  // the fewer than eight left from the chunk before stays within one room
  // of tags; each block's compacted lanes are stored whole (16 lanes).
  constexpr uint64_t kChunk = 15;
  constexpr unsigned kStage = 7 + 16 * kChunk + 16 + 1;
  static_assert(7 + 16 * kChunk <= TagAppender::kBlock);
  alignas(64) uint32_t stage_q[kStage];
  alignas(64) uint32_t stage_n[kStage];
  unsigned staged = 0;
  __m512i prev = zero;  // the last block's records (lane 15: the record before the next block)
  uint32_t carry = 0;   // 1: that record is an overflow count
  // Every block but the last is read with a plain 64-byte load (block
  // i + 1 covers it); the last one from a copy of its kBytes bytes.
  alignas(64) uint8_t tail[64] = {};
  std::memcpy(tail, p0 + 38 * (blocks - 1), kBytes);
  // The order check's first look: the newest and oldest tag times of the
  // groups not asked yet, lane by lane.
  const __m512i no_time = _mm512_set1_epi64(kPackedNoTime);
  const __m512i end_of_time = _mm512_set1_epi64(std::numeric_limits<int64_t>::max());
  __m512i hull_max = no_time, hull_min = end_of_time;
  int64_t top = top_io;  // in locals: the tag stores might alias them
  bool spread = spread_io;
  uint64_t i = 0;
  bool stopped = false;
  while (!stopped && i < blocks) {
    const uint64_t end = std::min(blocks, i + kChunk);
    for (; i < end; ++i) {
      const uint8_t* const src = i + 1 < blocks ? p0 + 38 * i : tail;
#if QARN_PACKED_WIDE_VBMI
      const __m512i lanes = _mm512_permutexvar_epi8(v_bytes, _mm512_loadu_si512(src));
#else
      const __m512i lanes = _mm512_shuffle_epi8(packed_wide_windows<B, uint32_t>(src), v_bytes);
#endif
      const __m512i r = _mm512_srli_epi32(_mm512_sllv_epi32(lanes, v_shift), 13);
      const __m512i refused = _mm512_srlv_epi32(v_refuse, _mm512_srli_epi32(r, 16));
      const uint32_t marked = _mm512_test_epi32_mask(r, _mm512_set1_epi32(0x10000));
      // Lane j: the record before record j, and whether it is a count.
      const __m512i before = _mm512_alignr_epi32(r, prev, 15);
      const uint32_t after_count = ((marked << 1) | carry) & 0xFFFFu;
      const uint32_t other_input = _mm512_test_epi32_mask(_mm512_xor_si512(r, before), _mm512_set1_epi32(0x60000));
      const uint32_t sync_start =
          _mm512_cmpeq_epi32_mask(_mm512_and_si512(r, _mm512_set1_epi32(0x1FFFF)), _mm512_set1_epi32(0x1FFFF));
      if ((((marked | other_input) & after_count) | sync_start | _mm512_test_epi32_mask(refused, _mm512_set1_epi32(1))) != 0) {
        stopped = true;
        break;
      }
      // Quanta: the payload, and a count before it in the upper half.
      const __m512i quanta = _mm512_or_si512(_mm512_and_si512(r, _mm512_set1_epi32(0xFFFF)),
                                             _mm512_maskz_slli_epi32(static_cast<__mmask16>(after_count), before, 16));
      const __mmask16 plain = static_cast<__mmask16>(~marked);
      _mm512_storeu_si512(static_cast<void*>(stage_q + staged), _mm512_maskz_compress_epi32(plain, quanta));
      _mm512_storeu_si512(static_cast<void*>(stage_n + staged),
                          _mm512_maskz_compress_epi32(plain, _mm512_srli_epi32(r, 17)));
      staged += static_cast<unsigned>(__builtin_popcount(plain));
      prev = r;
      carry = marked >> 15;
    }
    // The staged records eight at a time; at the run's end the last few too.
    const bool last = stopped || i == blocks;
    const unsigned count = last ? staged : staged & ~7u;
    TimeTag* const w = sink.room(count);
    unsigned checked = 0;  // tags of this chunk the order check has asked
    for (unsigned g = 0; g < count; g += 8) {
      const unsigned k = std::min(8u, count - g);
      const __mmask8 valid = static_cast<__mmask8>((1u << k) - 1);
      const __m512i q = _mm512_maskz_mov_epi64(
          valid, _mm512_cvtepu32_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(stage_q + g))));
      const __m512i n = _mm512_maskz_mov_epi64(
          valid, _mm512_cvtepu32_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(stage_n + g))));
      // Inputs 0 and 1 share one prefix sum (1 in the upper halves), 2 and
      // 3 another, while no input's sum over the group reaches 2^32: while
      // the group's counts together stay below 2^16 - 16 (an input's sum is
      // then below that many 2^16 plus eight payloads). Taken from the
      // counts' upper bytes, gathered into the first lane and added up
      // there: 247 x 256 + 8 x 255 stays below 2^16 - 16.
#if QARN_PACKED_WIDE_VBMI
      const __m512i upper_bytes = _mm512_sad_epu8(_mm512_maskz_permutexvar_epi8(0xFF, v_count_bytes, q), zero);
      const bool paired = _mm512_cmple_epu64_mask(upper_bytes, _mm512_set1_epi64(247)) & 1u;
#else
      // Without VBMI: each lane's upper byte narrowed into one byte of the
      // first eight (q is below 2^32), added up there.
      const __m128i upper_bytes = _mm_sad_epu8(_mm512_cvtepi64_epi8(_mm512_srli_epi64(q, 24)), _mm_setzero_si128());
      const bool paired = static_cast<uint64_t>(_mm_cvtsi128_si64(upper_bytes)) <= 247;
#endif
      __m512i times;
      if (paired) {
        const __m512i place = _mm512_slli_epi64(_mm512_and_si512(n, _mm512_set1_epi64(1)), 5);
        const __mmask8 upper_pair = _mm512_test_epi64_mask(n, _mm512_set1_epi64(2));
        const __m512i sum01 =
            packed_wide_prefix(_mm512_maskz_sllv_epi64(static_cast<__mmask8>(~upper_pair), q, place));
        const __m512i sum23 = packed_wide_prefix(_mm512_maskz_sllv_epi64(upper_pair, q, place));
        const __m512i mine = _mm512_mask_blend_epi64(upper_pair, sum01, sum23);
        const __m512i own = _mm512_and_si512(_mm512_srlv_epi64(mine, place), low32);
        times = _mm512_add_epi64(_mm512_permutexvar_epi64(n, cur), _mm512_slli_epi64(own, S));
        const __m512i total = _mm512_and_si512(
            _mm512_srlv_epi64(_mm512_permutex2var_epi64(sum01, v_totals, sum23), v_halves), low32);
        cur = _mm512_add_epi64(cur, _mm512_slli_epi64(total, S));
      } else {
        const __m512i add = _mm512_slli_epi64(q, S);
        times = zero;
        __m512i next = cur;
        for (unsigned m = 0; m < 4; ++m) {
          const __m512i key = _mm512_load_si512(tb.keys[m]);
          const __mmask8 its = _mm512_mask_cmpeq_epi64_mask(valid, n, key);
          const __m512i sum = _mm512_add_epi64(packed_wide_prefix(_mm512_maskz_mov_epi64(its, add)),
                                               _mm512_permutexvar_epi64(key, cur));
          times = _mm512_mask_mov_epi64(times, its, sum);
          next = _mm512_mask_permutexvar_epi64(next, static_cast<__mmask8>(1u << m), _mm512_set1_epi64(7), sum);
        }
        cur = next;
      }
      seen = _mm512_mask_or_epi64(seen, valid, seen, _mm512_sllv_epi64(_mm512_set1_epi64(1), n));
      const __m512i lo = _mm512_permutex2var_epi64(n, tags_lo, times);
      const __m512i hi = _mm512_permutex2var_epi64(n, tags_hi, times);
      if (k == 8) {
        _mm512_storeu_si512(static_cast<void*>(w + g), lo);
        _mm512_storeu_si512(static_cast<void*>(w + g + 4), hi);
      } else {
        const uint32_t words = (1u << (2 * k)) - 1;  // two words a tag
        _mm512_mask_storeu_epi64(static_cast<void*>(w + g), static_cast<__mmask8>(words), lo);
        _mm512_mask_storeu_epi64(static_cast<void*>(w + g + 4), static_cast<__mmask8>(words >> 8), hi);
      }
      // The order check's first look: the newest and oldest tag times of
      // every two groups, lane by lane.
      hull_max = _mm512_mask_max_epi64(hull_max, valid, hull_max, times);
      hull_min = _mm512_mask_min_epi64(hull_min, valid, hull_min, times);
      if ((g & 8) != 0 || g + 8 >= count) {
        // Both in one reduction: the oldest as the largest complement.
        const __m512i older = _mm512_ternarylogic_epi64(hull_min, hull_min, hull_min, 0x55);  // ~hull_min
        __m512i h = _mm512_max_epi64(_mm512_shuffle_i64x2(hull_max, older, 0x44),
                                     _mm512_shuffle_i64x2(hull_max, older, 0xEE));
        h = _mm512_max_epi64(h, _mm512_shuffle_i64x2(h, h, 0xB1));
        h = _mm512_max_epi64(h, _mm512_shuffle_epi32(h, _MM_PERM_BADC));
        const int64_t newest = std::max<int64_t>(top, _mm_cvtsi128_si64(_mm512_castsi512_si128(h)));
        const int64_t oldest = ~_mm_cvtsi128_si64(_mm512_extracti64x2_epi64(h, 2));
        if (!spread) {
          if (!packed_far_behind(newest, oldest))
            top = newest;
          else
            spread = packed_any_far_behind_wide(w + checked, g + k - checked, top);
        }
        checked = g + k;
        hull_max = no_time;
        hull_min = end_of_time;
      }
    }
    sink.commit(count);
    // What is left (fewer than eight) moves to the front.
    const unsigned left = staged - count;
    for (unsigned j = 0; j < left; ++j) stage_q[j] = stage_q[count + j], stage_n[j] = stage_n[count + j];
    staged = left;
  }
  top_io = top;
  spread_io = spread;
  _mm512_store_si512(now, cur);
  alignas(64) uint64_t had[8];
  _mm512_store_si512(had, seen);
  const uint64_t had_tag = had[0] | had[1] | had[2] | had[3] | had[4] | had[5] | had[6] | had[7];
  for (unsigned n = 0; n < 4; ++n) {
    if ((had_tag >> n) & 1u) {
      last_io[n] = static_cast<int64_t>(now[n]);
      ovf_io[n] = 0;
    }
  }
  if (carry) {
    alignas(64) uint32_t rec[16];
    _mm512_store_si512(rec, prev);
    ovf_io[rec[15] >> 17] += rec[15] & 0xFFFFu;
  }
  return i;
}
