// libFuzzer target: the stream decoder's fast path (feed) against its plain
// path (feed_plain), every format, on arbitrary bytes in arbitrary pieces.
// After every call both decoders must have returned the same tags and hold
// the same state, field by field.
//
// Input: as fuzz_stream_decoder (a selector byte: format raw64 "ps", raw64
// "raw_cf", delta32 or packed delta in bits 0-1, internal mode in bit 2; the
// packed-delta width, quantum (2 bytes) and channel mask; a count of piece
// sizes and those sizes; then the stream bytes), so the two targets share
// their seeds. Selector bit 4 hands the fast decoder its bytes the way the
// capture file reader does: put into its buffer, then a call without bytes.
// Selector bit 5 (without bit 4) has every fast call append its tags to one
// vector reused from call to call (feed_into), after a tag of its own that
// must stay untouched. Selector bits 6-7 choose the path of the block
// decoding (0 avx512vbmi, 1 avx512, 2 avx2, 3 scalar; a path the processor
// lacks gives the next one down it has), so every path the machine has is
// fuzzed on it; raw64 "ps" words and delta32 take their vector blocks on
// the AVX-512 paths only.
// A size code of 0 is a call without bytes, codes from 0xC0 stand for
// multiples of 256. The input's bytes also make a walk of tag times (steps
// of up to four times the order slack either way) on which the order
// check's vector answer must be that of the tag-by-tag look.
#include "fuzz_decoder_input.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

using qarn::timing::Format;
using qarn::timing::StreamDecoder;
using qarn::timing::StreamFileHeader;
using qarn::timing::TimeTag;

void same_state(const StreamDecoder& a, const StreamDecoder& b) {
  const bool same =
      a.buffer == b.buffer && a.bit_offset == b.bit_offset && a.locked == b.locked &&
      a.debug_lines == b.debug_lines && a.sync_chunks_left == b.sync_chunks_left && a.sync_channel == b.sync_channel &&
      a.sync_value == b.sync_value && a.sync_bits == b.sync_bits && a.pending_sync_channel == b.pending_sync_channel &&
      a.pending_sync_time == b.pending_sync_time && a.packed_epoch_valid == b.packed_epoch_valid &&
      a.packed_epoch == b.packed_epoch && a.packed_lock_held == b.packed_lock_held &&
      a.packed_last == b.packed_last && a.packed_has_time == b.packed_has_time &&
      a.packed_overflow == b.packed_overflow && a.packed_probe_memo.size == b.packed_probe_memo.size &&
      a.packed_probe_memo.records_simulated == b.packed_probe_memo.records_simulated &&
      a.raw_offset == b.raw_offset && a.d32_last == b.d32_last && a.d32_valid == b.d32_valid &&
      a.d32_clock == b.d32_clock && a.d32_clock_known == b.d32_clock_known && a.d32_ref_time == b.d32_ref_time &&
      a.d32_ref_clock == b.d32_ref_clock && a.d32_newest_valid == b.d32_newest_valid &&
      a.d32_newest_time == b.d32_newest_time && a.d32_newest_clock == b.d32_newest_clock &&
      a.d32_synced == b.d32_synced && a.d32_phase == b.d32_phase && a.d32_base_low == b.d32_base_low &&
      a.d32_base == b.d32_base && a.d32_base_pending == b.d32_base_pending && a.d32_overflow == b.d32_overflow;
  if (!same) std::abort();
  for (int n = 0; n < 4; ++n) {
    if (a.raw_state[n].valid != b.raw_state[n].valid || a.raw_state[n].last != b.raw_state[n].last) std::abort();
  }
}

#if QARN_PACKED_WIDE
void order_check_agrees(const uint8_t* data, size_t size) {
  namespace d = qarn::timing::detail;
  if (!d::packed_wide_supported() || size == 0) return;
  std::vector<TimeTag> tags(size);
  int64_t t = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto step = static_cast<int8_t>(data[i]);
    // Most steps small, some near the slack, a few far back or ahead.
    t += (step & 3) == 0 ? static_cast<int64_t>(step) * static_cast<int64_t>(d::kPackedOrderSlackPs / 32)
                         : static_cast<int64_t>(data[i]) * 1000;
    tags[i] = TimeTag{static_cast<uint8_t>(data[i] & 3), t};
  }
  const bool have_before = (data[0] & 4) != 0;
  const int64_t before = have_before ? tags[0].time_ps + static_cast<int64_t>(d::kPackedOrderSlackPs) : 0;
  size_t late = 0;
  const bool want = d::packed_out_of_order(tags, 0, have_before, before, late) != tags.size();
  int64_t top = have_before ? before : d::kPackedNoTime;
  if (d::packed_any_far_behind_wide(tags.data(), tags.size(), top) != want) std::abort();
  if (!want) {
    int64_t newest = have_before ? before : d::kPackedNoTime;
    for (const TimeTag& tag : tags) newest = std::max(newest, tag.time_ps);
    if (top != newest) std::abort();
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::DecoderInput input = fuzz::read_decoder_input(data, size);
  const StreamFileHeader& h = input.header;
  const bool through_buffer = (input.selector & 16u) != 0;
  {
    // Selector bits 6-7: the path, from the best down (avx512vbmi, avx512,
    // avx2, scalar); one the processor lacks gives the next it has.
    using qarn::timing::DecodePath;
    auto path = static_cast<DecodePath>(3 - ((input.selector >> 6) & 3u));
    while (!qarn::timing::decode_path_supported(path)) path = static_cast<DecodePath>(static_cast<int>(path) - 1);
    qarn::timing::detail::packed_path = path;
#if QARN_RAW64_WIDE
    qarn::timing::detail::raw64_wide_blocks = path >= DecodePath::avx512 && qarn::timing::detail::raw64_wide_supported();
    qarn::timing::detail::d32_wide_blocks = path >= DecodePath::avx512 && qarn::timing::detail::d32_wide_supported();
#endif
  }
  const bool reused_output = (input.selector & 32u) != 0;

  StreamDecoder fast(h), plain(h);
  std::vector<TimeTag> reused;
  const TimeTag mark{3, -1};
  auto call = [&](const uint8_t* p, size_t n) {
    std::vector<TimeTag> got;
    if (through_buffer) {
      if (n) fast.buffer.insert(fast.buffer.end(), p, p + n);
      if (h.format == Format::raw64)
        fast.decode_raw64_buffer(got);
      else
        got = fast.feed(nullptr, 0);
    } else if (reused_output) {
      reused.assign(1, mark);
      fast.feed_into(p, n, reused);
      if (reused.front() != mark) std::abort();
      got.assign(reused.begin() + 1, reused.end());
    } else {
      got = fast.feed(p, n);
    }
    if (got != plain.feed_plain(p, n)) std::abort();
    same_state(fast, plain);
  };
  fuzz::feed_in_pieces(input, call);
  call(nullptr, 0);
#if QARN_PACKED_WIDE
  order_check_agrees(data, size);
#endif
  return 0;
}
