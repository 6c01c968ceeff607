#pragma once
// Deterministic thinning of a tag stream: about one tag in `stride` of each
// input passes, chosen by a hash of the input and its running sequence
// number. The same sequences and strides always keep the same tags, and each
// input is thinned on its own sequence, so thinned inputs stay independent
// samples of their streams.

#include <QtGlobal>

namespace qarn::zandrel::gui {

// Keep test of one tag: `sequence` is the input's running tag number (the
// caller advances it for every tag, kept or not). Inputs outside 0..3 never
// pass; a stride of 1 or less keeps every tag.
inline bool keepReducedTag(int channel, quint64 sequence, quint64 stride) {
    if (channel < 0 || channel > 3) return false;
    if (stride <= 1) return true;
    // SplitMix64 output function over the input's key mixed with the sequence.
    quint64 z = (static_cast<quint64>(channel + 1) * 0xd1b54a32d192ed03ULL) ^ sequence;
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z % stride == 0;
}

// Keep test of a stretch of tag time, one decision for every input, so that
// the tags of a pair inside a kept stretch are kept together. About one
// stretch in `stride` passes, and a stretch that passes at a stride passes at
// every smaller one (a threshold on a hash of the stretch number), so a
// stride raised in the middle of a stretch keeps a subset of what it kept.
inline bool keepTimeStretch(qint64 stretch, quint64 stride) {
    if (stride <= 1) return true;
    quint64 z = static_cast<quint64>(stretch) ^ 0x6a09e667f3bcc909ULL;
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return z < ~quint64{0} / stride;
}

}  // namespace qarn::zandrel::gui
