/*
 * Packs a clock source and output signal into one stored integer, unpacks it again, and turns a
 * clock status into the texts and states of two indicators. Both directions of the conversion go
 * through normalisedClockSource, so an unknown source number ends as automatic whichever way it
 * travels. Nothing here keeps state between calls.
 */
#include "ReferenceClockSettings.hpp"

#include "MainWindowText.hpp"

#include <QCoreApplication>

namespace qarn::zandrel::gui {

namespace {

using qarn::timing::ReferenceClockSource;
using qarn::timing::ReferenceSignal;

constexpr quint32 kInternal = static_cast<quint32>(ReferenceClockSource::internal);
constexpr quint32 kExternal = static_cast<quint32>(ReferenceClockSource::external);
constexpr quint32 kOnePps = static_cast<quint32>(ReferenceSignal::one_pps);
constexpr int kSourceBits = 0x3;
constexpr int kOnePpsBit = 0x4;

}  // namespace

ReferenceClockSource normalisedClockSource(quint32 source)
{
    // Tested before the cast, so an unlisted number is not turned into an enum value.
    if (source == kInternal || source == kExternal)
        return static_cast<ReferenceClockSource>(source);
    return ReferenceClockSource::automatic;
}

ReferenceClockChoice referenceClockFromMode(int mode)
{
    // Mode 6 is binary 110: 6 & 3 gives 2, external, and 6 & 4 is set, so 1 PPS.
    ReferenceClockChoice choice;
    choice.source = normalisedClockSource(static_cast<quint32>(mode & kSourceBits));
    choice.signal = (mode & kOnePpsBit) ? ReferenceSignal::one_pps : ReferenceSignal::ten_mhz;
    return choice;
}

int referenceClockMode(quint32 source, quint32 signal)
{
    // The sum acts as a bitwise or because the source stays within the two low bits: external (2)
    // with 1 PPS gives 2 + 4 = 6.
    return static_cast<int>(normalisedClockSource(source)) + (signal == kOnePps ? kOnePpsBit : 0);
}

ClockIndicators clockIndicators(const UiClockStatus& status)
{
    const QString good = QStringLiteral("good");
    const QString warning = QStringLiteral("warning");
    if (!status.deviceOpen)
        return {mainWindowTr("Clock lock: -"), QStringLiteral("muted"), mainWindowTr("Clock out: -"),
                QStringLiteral("muted")};
    if (!status.clockControlAvailable)
        return {mainWindowTr("Clock lock: unavailable"), warning, mainWindowTr("Clock out: unavailable"), warning};

    const QString out =
        mainWindowTr("Clock out: %1").arg(status.signal == kOnePps ? mainWindowTr("1 PPS") : mainWindowTr("10 MHz"));
    if (status.active == kExternal) {
        // All three conditions must hold; a locked external reference with fallback set still
        // shows as waiting.
        if (status.externalPresent && status.externalLocked && !status.fallback)
            return {mainWindowTr("Clock lock: external"), good, out, good};
        return {mainWindowTr("Clock lock: waiting"), warning, out, good};
    }
    // External asked for but the instrument still runs on another source:
    // it is not locked to the reference, whatever else it reports.
    if (status.requested == kExternal)
        return {mainWindowTr("Clock lock: waiting"), warning, out, good};
    // Shared by both internal texts, so a fallback without the missing-reference warning shows as
    // good.
    const QString& lockState = status.missingWarning ? warning : good;
    if (status.fallback)
        return {mainWindowTr("Clock lock: internal fallback"), lockState, out, good};
    return {mainWindowTr("Clock lock: internal"), lockState, out, good};
}

}  // namespace qarn::zandrel::gui
