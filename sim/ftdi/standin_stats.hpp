// The stand-in library's one entry point beyond the D2XX ones: the counters
// of an instrument model that runs inside the process (stream bytes lost in
// its FIFO, time behind real time), so that a program whose instrument runs
// in-process can tell a loss inside the instrument from its own, as it can
// with a model in a process of its own. Look it up with dlsym on the loaded
// library (dlopen with RTLD_NOLOAD).
#pragma once

#include <qarn_sim/instrument.hpp>

#include <cstddef>

// Fills `out` with the counters of module `module`'s instrument (0 = the
// first module) and returns true, or returns false when that instrument is
// not a model in this process or has not been made yet (it is made at the
// first open of the module's channel A).
using qarn_sim_instrument_stats_fn = bool (*)(std::size_t module, qarn::sim::InstrumentStats* out);
inline constexpr const char kStandInStatsSymbol[] = "qarn_sim_instrument_stats";
