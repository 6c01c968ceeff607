#pragma once

// Software coincidence gates of the controller's measurement over time
// tags: the tags of each pass, kept by the request's input mask, are counted
// in offset-adjusted time order across passes (CoincidenceGateCutter) and
// cut into gates of tag time; every closed gate becomes one
// UiCoincidenceSample. Plain code without a device, used by one thread.
//
// A long gap in tag time (a long silence or a corrupt time) would close one
// gate per passed gate boundary; at most kMaxEmptyGatesPerTag empty gates
// are published for one tag, the rest are skipped (the gate grid moves on to
// the gate that holds the tag) and reported once through gatesSkipped.

#include "CoincidenceTabEngine.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/types.hpp>

#include <cstddef>
#include <functional>

namespace qarn::zandrel::gui {

class TagCoincidenceGates {
public:
    // Empty gates published at most for one tag.
    static constexpr quint64 kMaxEmptyGatesPerTag = 1000;
    // Longest gate (ps): gate ends stay inside 64 bits for any tag time
    // below 2^62 ps (53 days); later gate ends saturate and never close.
    static constexpr qint64 kMaxGatePs = qint64(1) << 62;
    // The most cycles a 32-bit sample field holds.
    static constexpr quint64 kMaxFieldCycles = 4294967295u;

    // Whether a gate of `gateSeconds` can be cut: not infinite and not
    // above kMaxGatePs. Zero, negative and NaN gates are 1 ms and accepted.
    static bool gateAccepted(double gateSeconds);
    // The gate in ps: max(gateSeconds, 1 ms) rounded, at least 1 (NaN: 1 ms).
    // Only for accepted gates.
    static qint64 gateLengthPs(double gateSeconds);

    // The request's windows (negative ones as 0), offsets, mask (0: all
    // four) and gate. The gate must be accepted.
    explicit TagCoincidenceGates(const UiCoincidenceConfig& config);

    // Every published gate, oldest first.
    std::function<void(const UiCoincidenceSample& sample)> published;
    // A jump in tag time: `skipped` empty gates were not published.
    std::function<void(quint64 skipped)> gatesSkipped;
    // Asked before every gate is published; true publishes nothing more.
    std::function<bool()> stopping;

    // One pass of tags as the reader delivered them. Tags of inputs outside
    // the mask are removed from `tags` (in place) and never counted.
    void addTags(std::vector<qarn::timing::TimeTag>& tags);

    quint8 channelMask() const { return mask_; }
    qint64 gatePs() const { return gatePs_; }
    double gateSeconds() const { return double(gatePs_) / 1e12; }
    qint64 widestWindowPs() const { return widestWindowPs_; }
    // The sample fields: whole cycles rounded, at least 1, and 0 ("not
    // reported") when the count does not fit in 32 bits.
    quint32 periodCycles() const { return periodCycles_; }
    quint32 windowCycles() const { return windowCycles_; }
    const CoincidenceGateCutter& cutter() const { return cutter_; }

private:
    void publish(const CoincidenceCounter::Counts& values);

    CoincidenceGateCutter cutter_;
    quint8 mask_ = 15;
    qint64 gatePs_ = 1'000'000'000;
    qint64 widestWindowPs_ = 0;
    quint32 periodCycles_ = 1;
    quint32 windowCycles_ = 1;
    bool stopped_ = false;
};

}  // namespace qarn::zandrel::gui
