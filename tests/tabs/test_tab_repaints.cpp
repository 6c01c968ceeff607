// A running tab changes texts at every redraw (its status line, statistics,
// offsets). Each such change must repaint what changed and no more: when a
// new text has the layouts up to the tab widget run again, the tab widget
// repaints the whole tab at every redraw, and under the program's style
// sheet every repaint of a combo box or spin box enters fresh pixmaps into
// Qt's pixmap cache, which then grows for as long as the tab runs. One table
// over the six tab kinds, each in a tab widget, fed tags through the
// FakeShell while its own redraw timer runs: its settings widgets may be
// repainted a few times at most.

#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"
#include "fake_shell.hpp"
#include "paint_counter.hpp"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>


using namespace qarn::zandrel::gui;
using tabs_test::FakeShell;

namespace {

constexpr qint64 kUs = 1'000'000;  // ps

ExperimentTab* makeTab(const QString& kind)
{
    if (kind == QLatin1String("counter, coincidence traces")) {
        auto* tab = new CounterTab;
        tab->findChild<QCheckBox*>(QStringLiteral("coincidenceEnableBox"))->setChecked(true);
        return tab;
    }
    if (kind == QLatin1String("counter, statistics")) {
        auto* tab = new CounterTab;
        tab->findChild<QCheckBox*>(QStringLiteral("statsBox"))->setChecked(true);
        return tab;
    }
    if (kind == QLatin1String("counter"))
        return new CounterTab;
    if (kind == QLatin1String("coincidence")) {
        auto* tab = new CoincidenceTab;
        tab->findChild<QComboBox*>(QStringLiteral("engineCombo"))->setCurrentIndex(1);  // software
        return tab;
    }
    if (kind == QLatin1String("time tags"))
        return new TimeTagTab;
    if (kind == QLatin1String("correlation"))
        return new CorrelationTab;
    if (kind == QLatin1String("multi correlation"))
        return new MultiCorrelationTab;
    return new FrequencyTab;
}

// Counts the paint events of the widgets it watches.
QString describe(QWidget* w)
{
    return QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(w->metaObject()->className()), w->objectName());
}

}  // namespace

class TabRepaintsTest : public QObject {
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

    void redrawsLeaveTheSettingsUnpainted_data()
    {
        QTest::addColumn<QString>("kind");
        for (const char* kind : {"counter", "counter, coincidence traces", "counter, statistics", "coincidence",
                                 "time tags", "correlation", "multi correlation", "frequency"})
            QTest::newRow(kind) << QString::fromLatin1(kind);
    }

    void redrawsLeaveTheSettingsUnpainted()
    {
        QFETCH(QString, kind);
        ExperimentTab* tab = makeTab(kind);
        QTabWidget tabs;
        tabs.addTab(tab, kind);
        FakeShell shell(tab);
        tabs.resize(800, 700);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));

        // Inputs 1 and 2 a pair 2 ns apart, inputs 3 and 4 on their own; each
        // batch holds 10 ms of tag time, and the tags' spacing changes every
        // 25 batches between 5, 500 and 50 us, so that the counts (and with
        // them the lengths of the status and rate texts) change by orders.
        // The window is narrow enough for the longest texts to widen the
        // settings.
        qint64 t = 0;
        int batchNo = 0;
        const auto deliver = [&] {
            static constexpr qint64 kSpacingUs[3] = {5, 500, 50};
            const qint64 spacing = kSpacingUs[(batchNo++ / 25) % 3] * kUs;
            QList<UiTimeTag> batch;
            for (const qint64 end = t + 10'000 * kUs; t < end; t += spacing)
                batch << UiTimeTag{0, t} << UiTimeTag{1, t + 2000} << UiTimeTag{2, t + spacing / 3}
                      << UiTimeTag{3, t + spacing / 2};
            // Tags left out now and then, which the status texts tell.
            batch.front().tagsLeftOutBefore = batchNo % 10 == 0 ? 3'000'000 : 0;
            shell.deliverTags(batch);
        };

        shell.start();
        // What the start and the first data owe is painted before counting.
        for (int k = 0; k < 20; ++k) {
            deliver();
            QTest::qWait(10);
        }
        QCoreApplication::sendPostedEvents();
        tabs.repaint();

        tabs_test::PaintCounter paints;
        QList<QWidget*> watched;
        for (QWidget* w : tab->findChildren<QWidget*>()) {
            if (!w->isVisible())
                continue;
            if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSpinBox*>(w) ||
                qobject_cast<QAbstractButton*>(w)) {
                w->installEventFilter(&paints);
                watched << w;
            }
        }
        QVERIFY(watched.size() >= 3);

        // About 3 s of redraws at the tab's own pace.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3000) {
            deliver();
            QTest::qWait(10);
        }
        QTest::qWait(50);
        QVERIFY2(tab->isRunning(), qPrintable(kind));

        // A stray repaint may come; the fault repaints the column whenever a
        // text's new width moves it (a dozen times here), or at every redraw.
        QStringList over;
        for (QWidget* w : watched)
            if (paints.count.value(w) > 4)
                over << QStringLiteral("%1: %2").arg(describe(w)).arg(paints.count.value(w));
        QVERIFY2(over.isEmpty(), qPrintable(over.join(QLatin1String("; "))));
    }
};

QTEST_MAIN(TabRepaintsTest)
#include "test_tab_repaints.moc"
