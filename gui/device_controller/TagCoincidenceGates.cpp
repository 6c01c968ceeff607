/*
 * Turns passes of time tags into coincidence samples, one for each published gate. The constructor
 * settles mask, gate length and windows and configures the cutter; addTags then filters a pass and
 * feeds it in. Closed gates come back through the cutter's two callbacks into publish, which fills
 * the sample. Those callbacks capture this, so the object must stay at its address while tags are
 * added.
 */
#include "TagCoincidenceGates.hpp"

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// Whole cycles of `x` rounded, at least 1, 0 when above 32 bits.
quint32 fieldCycles(double cycles)
{
    // The negated test also sends NaN to 0. Anything below 4294967295.5 rounds to at most
    // 4294967295, so the cast below cannot wrap.
    if (!(cycles < double(TagCoincidenceGates::kMaxFieldCycles) + 0.5))
        return 0;
    const long long c = std::llround(cycles);
    return quint32(std::max<long long>(c, 1));
}

double flooredGateSeconds(double gateSeconds)
{
    // A NaN fails the comparison and takes the floor too.
    return gateSeconds > 0.001 ? gateSeconds : 0.001;
}

}  // namespace

bool TagCoincidenceGates::gateAccepted(double gateSeconds)
{
    const double ps = flooredGateSeconds(gateSeconds) * 1e12;
    return std::isfinite(ps) && ps <= double(kMaxGatePs);
}

qint64 TagCoincidenceGates::gateLengthPs(double gateSeconds)
{
    return std::max<qint64>(std::llround(flooredGateSeconds(gateSeconds) * 1e12), 1);
}

TagCoincidenceGates::TagCoincidenceGates(const UiCoincidenceConfig& config)
{
    gatePs_ = gateLengthPs(config.gateSeconds);
    mask_ = config.channelMask & 15;
    if (mask_ == 0)
        mask_ = 15;
    qint64 windows[6];
    for (int i = 0; i < 6; ++i) {
        windows[i] = std::max<qint64>(config.pairWindowPs[i], 0);
        widestWindowPs_ = std::max(widestWindowPs_, windows[i]);
    }
    cutter_.configure(windows, config.offsetPs, gatePs_);
    cutter_.start();
    // Needs gatePs_ already set. A 1 ms gate gives 300000 cycles; gates beyond about 14.3 s exceed
    // 32 bits and give 0.
    periodCycles_ = fieldCycles(gateSeconds() * 300'000'000.0);
    windowCycles_ = fieldCycles(double(widestWindowPs_) * 300'000'000.0 / 1e12);

    cutter_.gatePublished = [this](const CoincidenceCounter::Counts& values, double) { publish(values); };
    cutter_.emptyGatesPublished = [this](quint64 count, double) {
        const CoincidenceCounter::Counts none;
        // For example, 2500 empty gates publish 1000 and report 1500 as skipped, unless a stop
        // came during the loop.
        const quint64 shown = std::min(count, kMaxEmptyGatesPerTag);
        for (quint64 i = 0; i < shown; ++i)
            publish(none);
        if (count > shown && !stopped_ && gatesSkipped)
            gatesSkipped(count - shown);
    };
}

void TagCoincidenceGates::addTags(std::vector<qarn::timing::TimeTag>& tags)
{
    if (mask_ != 15) {
        const quint8 mask = mask_;
        tags.erase(std::remove_if(tags.begin(), tags.end(),
                                  [mask](const qarn::timing::TimeTag& t) {
                                      // Mask 5 keeps inputs 0 and 2.
                                      return t.channel > 3 || !(mask & (1u << t.channel));
                                  }),
                   tags.end());
    }
    cutter_.addTags(tags.data(), tags.size());
}

void TagCoincidenceGates::publish(const CoincidenceCounter::Counts& d)
{
    // A stop is latched: once stopping returns true it is not asked again.
    if (!stopped_ && stopping && stopping())
        stopped_ = true;
    if (stopped_ || !published)
        return;
    UiCoincidenceSample s;
    s.singles = {d.singles[0], d.singles[1], d.singles[2], d.singles[3]};
    s.pairs = {d.pairs[0], d.pairs[1], d.pairs[2], d.pairs[3], d.pairs[4], d.pairs[5]};
    s.triples = {d.triples[0], d.triples[1], d.triples[2], d.triples[3]};
    s.quadruple = d.quadruple;
    s.total = d.windowEvents;
    s.periodCycles = periodCycles_;
    s.windowCycles = windowCycles_;
    s.gateSeconds = gateSeconds();
    published(s);
}

}  // namespace qarn::zandrel::gui
