// Tags the capture leaves out before display (its budget, its back-pressure)
// reach a tab only as the count on the next shown tag. Every tab that counts
// or rates tags must say how many were left out, or its numbers read low
// without notice. One table over the counting tabs, driven through the
// FakeShell: unmarked batches show no note; marks on any input, shown or not,
// add up; the note survives pause and resume and stop, and a reset clears it.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "CounterTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"
#include "fake_shell.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using namespace qarn::zandrel::gui;
using tabs_test::FakeShell;

namespace {

constexpr qint64 kMs = 1'000'000'000;  // ps

// Inputs 1 to 4 tick together every ms from `fromMs` for `ms` ms; the tags
// at `markAtMs` carry the marks given per input (0 = none).
QList<UiTimeTag> ticks(int fromMs, int ms, int markAtMs = -1, std::array<quint32, 4> marks = {})
{
    QList<UiTimeTag> out;
    for (int k = fromMs; k < fromMs + ms; ++k)
        for (int ch = 0; ch < 4; ++ch)
            out.append(UiTimeTag(quint8(ch), k * kMs + ch * 1000,
                                 k == markAtMs ? marks[std::size_t(ch)] : 0));
    return out;
}

template <typename W>
W* child(QObject* tab, const char* name)
{
    W* w = tab->findChild<W*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// One kind of tab: how to make it and where it shows its note after a redraw.
struct TabKind {
    std::function<ExperimentTab*()> make;
    std::function<QString(ExperimentTab*)> shown;
    // The status line as it stands (none for the multi-correlation tab).
    std::function<QString(ExperimentTab*)> status;
};

TabKind kindFor(const QString& name)
{
    if (name.startsWith(QLatin1String("counter"))) {
        const bool coincidences = name.contains(QLatin1String("coincidence"));
        const bool input4Hidden = name.contains(QLatin1String("input 4 hidden"));
        return {[=]() -> ExperimentTab* {
                    auto* tab = new CounterTab;
                    child<QCheckBox>(tab, "coincidenceEnableBox")->setChecked(coincidences);
                    if (input4Hidden)
                        child<QCheckBox>(tab, "channelBox3")->setChecked(false);
                    return tab;
                },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<CounterTab*>(t);
                    tab->refreshDisplay();
                    return tab->statusText();
                },
                [](ExperimentTab* t) { return static_cast<CounterTab*>(t)->statusText(); }};
    }
    if (name == QLatin1String("coincidence")) {
        return {[]() -> ExperimentTab* {
                    auto* tab = new CoincidenceTab;
                    child<QComboBox>(tab, "engineCombo")->setCurrentIndex(1);  // software
                    return tab;
                },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<CoincidenceTab*>(t);
                    tab->refreshDisplay();
                    return tab->statusText();
                },
                [](ExperimentTab* t) { return static_cast<CoincidenceTab*>(t)->statusText(); }};
    }
    if (name == QLatin1String("time tags")) {
        return {[]() -> ExperimentTab* { return new TimeTagTab; },
                [](ExperimentTab* t) {
                    auto* tab = static_cast<TimeTagTab*>(t);
                    tab->refreshPlot();
                    // The note goes both to the status line and onto the chart.
                    const QString status = child<QLabel>(tab, "statusLabel")->text();
                    const QList<QString>& lines = tab->plotWidget()->statLineList();
                    const bool inStatus = status.contains(QLatin1String("tags left out"));
                    const bool onChart = !lines.isEmpty() && lines.back().startsWith(QLatin1String("Tags left out"));
                    if (inStatus != onChart)
                        return QStringLiteral("status and chart differ: %1 | %2").arg(status, lines.join('|'));
                    return status;
                },
                [](ExperimentTab* t) { return child<QLabel>(t, "statusLabel")->text(); }};
    }
    return {[]() -> ExperimentTab* { return new MultiCorrelationTab; },
            [](ExperimentTab* t) {
                auto* banner = child<QLabel>(t, "reductionBanner");
                return banner->isHidden() ? QString() : banner->text();
            },
            nullptr};
}

}  // namespace

class TagsLeftOutTest : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

private slots:
    void initTestCase()
    {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void countingTabsShowTheTagsLeftOut_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("note");  // %1: the count
        QTest::newRow("counter, tag gates") << "counter" << "tags left out: %1";
        QTest::newRow("counter, input 4 hidden") << "counter, input 4 hidden" << "tags left out: %1";
        QTest::newRow("counter, coincidence traces") << "counter, coincidence" << "tags left out: %1";
        QTest::newRow("coincidence, software") << "coincidence" << "tags left out: %1";
        QTest::newRow("time tags") << "time tags" << "tags left out: %1";
        QTest::newRow("multi-correlation banner") << "multi-correlation"
                                                  << ", %1 stream tag(s) left out before display";
    }

    void countingTabsShowTheTagsLeftOut()
    {
        QFETCH(QString, kind);
        QFETCH(QString, note);
        const TabKind k = kindFor(kind);
        std::unique_ptr<ExperimentTab> tab(k.make());
        tab->resize(1000, 700);
        FakeShell shell(tab.get());
        shell.start();

        // Whole stream shown: no note.
        shell.deliverTags(ticks(0, 250));
        QVERIFY2(!k.shown(tab.get()).contains(QLatin1String("left out")), qPrintable(k.shown(tab.get())));

        // A hole of 5000 tags before an input-1 tag and of 7 before an
        // input-4 tag (counted even where input 4 itself is not).
        shell.deliverTags(ticks(250, 250, 300, {5000, 0, 0, 7}));
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5007)), qPrintable(k.shown(tab.get())));

        // Pause and resume: the run goes on, and so does its count.
        shell.pause();
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5007)), qPrintable(k.shown(tab.get())));
        shell.start();
        shell.deliverTags(ticks(2000, 250, 2100, {0, 30, 0, 0}));
        QVERIFY2(k.shown(tab.get()).contains(note.arg(5037)), qPrintable(k.shown(tab.get())));

        // The stop line keeps it (the banner of the multi-correlation tab
        // stays as it is).
        shell.stop();
        if (k.status) {
            const QString stopped = k.status(tab.get());
            QVERIFY2(stopped.startsWith(QLatin1String("stopped after")), qPrintable(stopped));
            QVERIFY2(stopped.contains(note.arg(5037)), qPrintable(stopped));
        }

        // A fresh run starts from none.
        shell.reset();
        shell.deliverTags(ticks(0, 250));
        QVERIFY2(!k.shown(tab.get()).contains(QLatin1String("left out")), qPrintable(k.shown(tab.get())));
        shell.stop();
    }
};

QTEST_MAIN(TagsLeftOutTest)
#include "test_tags_left_out.moc"
