// The frequency engine on the simulated instrument's tag stream: a periodic
// input whose rate drifts linearly shows that slope on the drift trace, and
// its frequency reads F / 0.9999 (the instrument's clock runs 0.9999 s of
// decoded time per real second, while the simulator's rates are per real
// second).

// The simulator's headers first: they name a member `slots`, which Qt's
// headers (through the engine's) turn into a macro.
#include "sim/sim_support.hpp"

#include <qarn/timing/stream_decoder.hpp>
#include <qarn_sim/instrument.hpp>

#include "FrequencyEngine.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace qarn::sim;
using namespace simtest;
using qarn::zandrel::gui::FrequencyControls;
using qarn::zandrel::gui::FrequencyEngine;

TEST(FrequencyOnSimulator, LinearDriftShowsItsSlope) {
    constexpr double kRateHz = 20000.0;
    constexpr double kDriftPpmPerS = 5.0;
    InstrumentConfig c = quiet_config();
    c.inputs[0] = {SourceConfig::Kind::periodic, kRateHz, 0, 0};
    c.inputs[0].drift_ppm_per_s = kDriftPpmPerS;
    Instrument in(c);
    start_stream(in, 0x80, 0x01);  // serial link, packed delta, input 0
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 400; ++i) {  // 4 s of model time
        in.advance_clock(10 * kMs);
        const auto piece = drain(in, Link::uart);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    ASSERT_GT(bytes.size(), 9u);
    ASSERT_EQ(bytes[0], 0x92);  // the stream start's reply comes first
    bytes.erase(bytes.begin(), bytes.begin() + 9);

    qarn::timing::StreamFileHeader h;
    h.format = qarn::timing::Format::packed_delta;
    h.channel_mask = 0x01;
    qarn::timing::StreamDecoder decoder(h);
    std::mt19937_64 rng(7);
    const auto tags = decode(decoder, bytes, rng);
    ASSERT_GT(tags.size(), 70'000u);

    FrequencyEngine engine;
    FrequencyControls controls;
    controls.autoBase = false;
    controls.baseHz = kRateHz;
    engine.applyControls(controls);
    engine.resetAll();
    for (const auto& tag : tags) engine.addTag(tag.time_ps);

    // Least-squares line of drift against history time.
    const auto& x = engine.historyTimes();
    const auto& y = engine.historyDrifts();
    ASSERT_GE(x.size(), 35u);
    double mx = 0, my = 0;
    for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
    mx /= static_cast<double>(x.size());
    my /= static_cast<double>(x.size());
    double sxy = 0, sxx = 0;
    for (std::size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    const double slope = sxy / sxx;
    EXPECT_NEAR(slope, kDriftPpmPerS / 0.9999, 0.01 * kDriftPpmPerS) << "ppm per second";
    // At decoded time zero the input reads +100 ppm against its nominal rate.
    EXPECT_NEAR(my - slope * mx, 100.0 / 0.9999, 0.05);
    // Each bin at its time sits on the true line (bins a quarter ppm off
    // when a bin is plotted at its end).
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(y[i], 100.0 / 0.9999 + kDriftPpmPerS / 0.9999 * x[i], 0.05) << "bin " << i;
}

}  // namespace
