// What a user must read at the default window size (1220 x 760) in every
// theme, measured from the rendered pixels and the widgets' rectangles
// (offscreen, the program's style): spin boxes show their step arrows, every
// tool-bar action is reachable, chart titles are whole and clear of their
// tick labels, texts read at 4.5:1, a chart's series are told apart and
// seen on the plot, and labels show their whole text (or say there is
// more).
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleOptionGroupBox>
#include <QStyleOptionSpinBox>
#include <QHelpEvent>
#include <QTabBar>
#include <QToolTip>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "TabLayout.hpp"
#include "Themes.hpp"
#include "shell/main_window_access.hpp"
#include "shell/layout_measures.hpp"
#include "shell/pixel_measures.hpp"
#include "shell/themed_window.hpp"
#include "shell/shell_fixture.hpp"

using namespace qarn::zandrel::gui;
using namespace qarn::shelltest::pixels;
using Access = MainWindowTestAccess;

namespace {

constexpr QSize kDefaultSize = qarn::shelltest::kDefaultWindowSize;

using qarn::shelltest::describe;
using qarn::shelltest::ThemedWindow;

// A title shown whole, or elided with the whole title as the tool tip over
// it.
void titleWholeOrTip(QWidget* chart, const QString& shown, const QString& whole, const QPoint& at,
                     const QString& what)
{
    if (shown == whole)
        return;
    QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(what + QStringLiteral(": cut without an ellipsis")));
    QHelpEvent help(QEvent::ToolTip, at, chart->mapToGlobal(at));
    QCoreApplication::sendEvent(chart, &help);
    QVERIFY2(QToolTip::isVisible() && QToolTip::text() == whole, qPrintable(what + QStringLiteral(": no tool tip")));
    QToolTip::hideText();
}

void enableCoincidenceTraces(QWidget* counterTab)
{
    for (QCheckBox* box : counterTab->findChildren<QCheckBox*>())
        if (box->text() == QLatin1String("Enable coincidence traces"))
            box->setChecked(true);
    QCoreApplication::processEvents();
}

void themes()
{
    QTest::addColumn<QString>("theme");
    for (const QString& theme : themeNames())
        QTest::newRow(qPrintable(theme)) << theme;
}

}  // namespace

class TestShellLegibility : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QApplication::setStyle(programStyle()); }
    void init() { qarn::shelltest::clearSettings(); }

    void spinBoxArrows_data() { themes(); }
    // Both step buttons show an arrow at 3:1 on the button's ground, wider
    // than high; at the top of its range the up arrow dims; the field's
    // outline reads at 3:1.
    void spinBoxArrows()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme);
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* spin = new QDoubleSpinBox(&host);
        spin->setRange(0.0, 4.0);
        spin->setValue(1.0);
        layout->addWidget(spin);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        const auto arrow = [&](QStyle::SubControl part, double* contrast) {
            QStyleOptionSpinBox option;
            option.initFrom(spin);
            option.subControls = QStyle::SC_All;
            option.frame = true;
            option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
            const QRect button = spin->style()->subControlRect(QStyle::CC_SpinBox, &option, part, spin);
            const QImage image = shot(spin);
            const QRect inside = button.adjusted(2, 2, -2, -2);
            const QColor ground = groundOf(image, inside);
            *contrast = inkContrast(image, inside, ground);
            return std::make_pair(button, inkBox(image, inside, ground, 3.0));
        };
        for (const auto part : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
            double contrast = 0.0;
            const auto [button, ink] = arrow(part, &contrast);
            const QString what = part == QStyle::SC_SpinBoxUp ? QStringLiteral("up") : QStringLiteral("down");
            QVERIFY2(button.width() >= 12 && button.height() >= 8, qPrintable(what));
            QVERIFY2(contrast >= 3.0, describe(theme, what, contrast));
            QVERIFY2(ink.width() >= 5 && ink.height() >= 3 && ink.width() > ink.height(),
                     qPrintable(QStringLiteral("%1, %2 arrow %3 x %4").arg(theme, what).arg(ink.width()).arg(
                         ink.height())));
        }
        // The field's own outline: its left edge at 3:1 on the field.
        {
            const QImage image = shot(spin);
            const QRect field(6, 4, 30, spin->height() - 8);
            const QRect edge(0, spin->height() / 2 - 4, 2, 8);
            const double c = inkContrast(image, edge, groundOf(image, field));
            QVERIFY2(c >= 3.0, describe(theme, QStringLiteral("field outline"), c));
        }
        double enabled = 0.0, atTop = 0.0;
        arrow(QStyle::SC_SpinBoxUp, &enabled);
        spin->setValue(4.0);
        QCoreApplication::processEvents();
        arrow(QStyle::SC_SpinBoxUp, &atTop);
        QVERIFY2(atTop <= 0.75 * enabled, describe(theme, QStringLiteral("up at the top"), atTop));
    }

    void toolBarActionsReachable_data() { themes(); }
    // Every tab's actions: each has a visible button on its bar, or the
    // bar's overflow button is visible, wide enough for a glyph, and its
    // glyph reads at 3:1. The gap before the view actions shows the bar's
    // own ground.
    void toolBarActionsReachable()
    {
        QFETCH(QString, theme);
        const QStringList kinds = knownExperimentTypes();
        ThemedWindow w(theme, kinds);
        QVERIFY(w.exposed);
        for (int i = 0; i < kinds.size(); ++i) {
            w.showTab(i);
            auto* bar = w.window.currentExperiment()->findChild<QToolBar*>(QStringLiteral("MeasurementToolBar"));
            QVERIFY2(bar, qPrintable(kinds[i]));
            QStringList hidden;
            for (QAction* a : bar->actions()) {
                if (a->isSeparator() || !a->isVisible())
                    continue;
                QWidget* button = bar->widgetForAction(a);
                if (!button || !button->isVisible())
                    hidden << (a->text().isEmpty() ? a->toolTip() : a->text());
            }
            auto* more = bar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
            const QImage image = shot(bar);
            if (!hidden.isEmpty()) {
                QVERIFY2(more && more->isVisible(),
                         qPrintable(QStringLiteral("%1, %2: hidden without overflow: %3")
                                        .arg(theme, kinds[i], hidden.join(QStringLiteral(", ")))));
                const QRect r = more->geometry();
                QVERIFY2(r.width() >= 16, qPrintable(QString::number(r.width())));
                const QRect inside = r.adjusted(2, 2, -2, -2);
                const double c = inkContrast(image, inside, groundOf(image, inside));
                QVERIFY2(c >= 3.0, describe(theme, kinds[i] + QStringLiteral(" overflow glyph"), c));
            }
            if (auto* spacer = bar->findChild<QWidget*>(QStringLiteral("ToolBarSpacer")); spacer && spacer->isVisible()) {
                const QRect gap = spacer->geometry().adjusted(0, 2, 0, -2);
                if (gap.width() > 4) {
                    const QColor barGround(paletteFor(theme).panel);
                    const QColor gapGround = groundOf(image, gap);
                    QVERIFY2(gapGround == barGround, qPrintable(theme + QStringLiteral(" gap ") + gapGround.name()));
                }
            }
        }
    }

    void textContrast_data() { themes(); }
    // Texts of the normal size read at 4.5:1 on their grounds: the titles of
    // the unselected tabs, the settings groups and the chart cells, the
    // status flags in their first states. Text is measured by its strongest pixel.
    void textContrast()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme, {QStringLiteral("Counter"), QStringLiteral("Correlation")});
        QVERIFY(w.exposed);
        w.showTab(1);
        QTabBar* tabs = Access::experimentTabs(w.window)->tabBar();
        const QImage tabImage = shot(tabs);
        // The title only: the tab's border and its close button left out.
        QRect unselected = tabs->tabRect(0).adjusted(4, 6, -4, -2);
        for (const auto side : {QTabBar::LeftSide, QTabBar::RightSide})
            if (QWidget* button = tabs->tabButton(0, side); button && button->isVisible()) {
                if (side == QTabBar::RightSide)
                    unselected.setRight(button->geometry().left() - 2);
                else
                    unselected.setLeft(button->geometry().right() + 2);
            }
        const double tabTitle = inkContrast(tabImage, unselected, groundOf(tabImage, unselected));
        QVERIFY2(tabTitle >= 4.5, describe(theme, QStringLiteral("unselected tab title"), tabTitle));

        const QList<QGroupBox*> groups = w.window.currentExperiment()->findChildren<QGroupBox*>();
        QVERIFY(!groups.isEmpty());
        int measured = 0;
        for (QGroupBox* group : groups) {
            if (!group->isVisible() || group->title().isEmpty())
                continue;
            QStyleOptionGroupBox option;
            option.initFrom(group);
            option.text = group->title();
            option.subControls = QStyle::SC_GroupBoxLabel;
            const QRect label =
                group->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, group);
            const QImage image = shot(group);
            const QRect grown = label.adjusted(-2, 0, 2, 0);
            const double c = inkContrast(image, label, groundOf(image, grown));
            QVERIFY2(c >= 4.5, describe(theme, group->title(), c));
            ++measured;
        }
        QVERIFY(measured > 0);
        // The chart cells' titles.
        measured = 0;
        for (QLabel* title : w.window.currentExperiment()->findChildren<QLabel*>(QStringLiteral("PageTitle"))) {
            if (!title->isVisible())
                continue;
            // On its cell's ground (the label's own is transparent).
            const QImage image = shot(title->parentWidget());
            const double c = inkContrast(image, title->geometry(), groundOf(image, title->geometry()));
            QVERIFY2(c >= 4.5, describe(theme, title->text(), c));
            ++measured;
        }
        QVERIFY(measured > 0);

        for (QLabel* flag : Access::flags(w.window)) {
            if (!flag->isVisible())
                continue;
            const QImage image = shot(flag);
            const QRect inside = image.rect().adjusted(3, 3, -3, -3);
            const double c = inkContrast(image, inside, groundOf(image, inside));
            QVERIFY2(c >= 4.5, describe(theme, flag->text(), c));
        }
    }

    void chartTitlesClearOfTicks_data() { themes(); }
    // Every chart of every tab, with its own ranges and with a range whose
    // tick labels are wide ("12.5k"): the Y title's ink ends at least two
    // pixels left of the tick labels' ink, and each title is shown whole in
    // its rectangle, or elided there with the whole title as the tool tip.
    void chartTitlesClearOfTicks()
    {
        QFETCH(QString, theme);
        const QStringList kinds = knownExperimentTypes();
        ThemedWindow w(theme, kinds);
        QVERIFY(w.exposed);
        int measured = 0;
        for (int i = 0; i < kinds.size(); ++i) {
            w.showTab(i);
            for (BarChartWidget* chart : w.window.currentExperiment()->findChildren<BarChartWidget*>()) {
                if (!chart->isVisible() || chart->width() < 100 || chart->height() < 100)
                    continue;
                for (const bool wide : {false, true}) {
                    if (wide) {
                        const BarChartWidget::Range v = chart->viewRange();
                        chart->setManualRange(v.xMin, v.xMax, -12500.0, -11000.0);
                    }
                    const QString what = QStringLiteral("%1, %2 chart \"%3\"%4")
                                             .arg(theme, kinds[i], chart->yAxisLabel(),
                                                  wide ? QStringLiteral(" -12.5k..-11k") : QString());
                    const QImage image = shot(chart);
                    const QRectF plot = chart->plotRect();
                    const QColor ground = groundOf(image, QRect(0, 0, 12, chart->height()));
                    const QFontMetrics fm(chart->font());
                    if (!chart->yAxisLabel().isEmpty()) {
                        const QRect band = chart->yTitleRect().toAlignedRect();
                        const QRect title = inkBox(image, band.adjusted(-2, 0, 2, 0), ground, 2.0);
                        const QRect ticks = inkBox(
                            image, QRect(band.right() + 3, 0, int(plot.left()) - band.right() - 4, chart->height()),
                            ground, 2.0);
                        QVERIFY2(!title.isEmpty() && !ticks.isEmpty(), qPrintable(what));
                        // Nothing between the title's band and the ticks but
                        // the tick labels.
                        const QRect between =
                            inkBox(image, QRect(band.right() + 1, 0, 2, chart->height()), ground, 2.0);
                        QVERIFY2(between.isEmpty() && title.right() + 4 <= ticks.left(),
                                 qPrintable(QStringLiteral("%1: title ink to x %2, ticks from x %3")
                                                .arg(what).arg(title.right()).arg(ticks.left())));
                        QVERIFY2(title.height() <= band.height() + 1, qPrintable(what));
                        // Whole at the default size, in one line or two.
                        const QString fault = qarn::shelltest::layout::yTitleFault(chart);
                        QVERIFY2(fault.isEmpty(), qPrintable(what + QStringLiteral(": ") + fault));
                        if (QTest::currentTestFailed())
                            return;
                    }
                    if (!chart->xAxisLabel().isEmpty()) {
                        const QRectF r = chart->xTitleRect();
                        QVERIFY2(fm.horizontalAdvance(chart->shownXTitle()) <= r.width(), qPrintable(what));
                        titleWholeOrTip(chart, chart->shownXTitle(), chart->xAxisLabel(), r.center().toPoint(),
                                        what);
                        if (QTest::currentTestFailed())
                            return;
                    }
                    ++measured;
                }
                chart->resetView();
            }
        }
        QVERIFY(measured >= 12);
    }

    void chartSeriesTellApart_data() { themes(); }
    // Every chart of every tab, in the theme's scheme and in "Default" (the
    // tabs' own colours on the theme's ground): each series is drawn at 3:1
    // at least on the plot's ground and 20 apart (CIEDE2000) from every
    // other; the legend stays inside the plot area, and the count
    // histogram's colours are the count trace's.
    void chartSeriesTellApart()
    {
        QFETCH(QString, theme);
        const QStringList kinds = knownExperimentTypes();
        ThemedWindow w(theme, kinds);
        QVERIFY(w.exposed);
        int mostSeries = 0;
        for (int i = 0; i < kinds.size(); ++i) {
            w.showTab(i);
            ExperimentTab* tab = w.window.currentExperiment();
            if (kinds[i] == QLatin1String("Counter")) {
                // The count histogram beside the trace.
                for (QCheckBox* box : tab->findChildren<QCheckBox*>())
                    if (box->text() == QLatin1String("Show count histogram"))
                        box->setChecked(true);
                QCoreApplication::processEvents();
            }
            for (const QString& scheme : {paletteFor(theme).name, QStringLiteral("Default")}) {
                // The theme's scheme as the window gave it to every chart;
                // "Default" set here.
                QList<BarChartWidget*> charts = tab->findChildren<BarChartWidget*>();
                for (BarChartWidget* chart : charts) {
                    if (scheme == QLatin1String("Default"))
                        chart->setPlotOptions(scheme, chart->plotFontSize(), chart->plotLineThickness(),
                                              chart->plotPenStyle());
                    QVERIFY2(chart->colorScheme() == scheme, qPrintable(theme + QStringLiteral(": ") + kinds[i] +
                                                                        QStringLiteral(" chart in ") +
                                                                        chart->colorScheme()));
                }
                QCoreApplication::processEvents();
                for (BarChartWidget* chart : charts) {
                    const qsizetype n = chart->seriesXList().size();
                    mostSeries = std::max(mostSeries, int(n));
                    const QString what =
                        QStringLiteral("%1, %2, %3 chart \"%4\"").arg(theme, scheme, kinds[i], chart->yAxisLabel());
                    const QImage image = shot(chart);
                    const QColor ground = image.pixelColor(2, 2);
                    if (n >= 2) {
                        for (int a = 0; a < n; ++a) {
                            const double c = contrastRatio(chart->seriesColor(a), ground);
                            QVERIFY2(c >= 3.0, describe(what, QStringLiteral("series %1 contrast").arg(a + 1), c));
                            for (int b = a + 1; b < n; ++b) {
                                const double d = deltaE2000(chart->seriesColor(a), chart->seriesColor(b));
                                QVERIFY2(d >= 20.0,
                                         describe(what, QStringLiteral("series %1 and %2").arg(a + 1).arg(b + 1), d));
                            }
                        }
                    }
                    const QString legend = qarn::shelltest::layout::legendFault(chart);
                    QVERIFY2(legend.isEmpty(), qPrintable(what + QStringLiteral(": ") + legend));
                }
                if (kinds[i] == QLatin1String("Counter")) {
                    BarChartWidget* trace = tab->plotWidget();
                    for (BarChartWidget* chart : charts)
                        if (chart != trace && chart->xAxisLabel().startsWith(QLatin1String("Counts")))
                            for (int a = 0; a < std::min(chart->seriesXList().size(), trace->seriesXList().size()); ++a)
                                QVERIFY2(chart->seriesColor(a) == trace->seriesColor(a),
                                         qPrintable(QStringLiteral("%1, %2: histogram series %3").arg(theme, scheme).arg(a + 1)));
                }
            }
        }
        QVERIFY2(mostSeries >= 6, qPrintable(QString::number(mostSeries)));
    }

    void labelsWhole_data() { themes(); }
    // Every tab (the Counter tab with its coincidence traces on) and the
    // status bar: a one-line label's text fits its rectangle, or the label
    // shows it elided with the whole text as its tool tip; a control inside
    // a scroll area that reaches past the visible part has the area's scroll
    // bar showing that there is more.
    void labelsWhole()
    {
        QFETCH(QString, theme);
        const QStringList kinds = knownExperimentTypes();
        ThemedWindow w(theme, kinds);
        QVERIFY(w.exposed);
        QStringList cut;
        for (int i = 0; i < kinds.size(); ++i) {
            w.showTab(i);
            ExperimentTab* tab = w.window.currentExperiment();
            if (kinds[i] == QLatin1String("Counter"))
                enableCoincidenceTraces(tab);
            if (kinds[i] == QLatin1String("Multi correlation"))
                for (int p = 0; p < 6; ++p) {
                    auto* pair = tab->findChild<QCheckBox*>(QStringLiteral("pairCheck%1").arg(p));
                    QVERIFY2(pair && pair->isChecked(), "six pairs");
                }
            QList<QLabel*> labels = tab->findChildren<QLabel*>();
            labels += w.window.statusBar()->findChildren<QLabel*>();
            for (QLabel* label : labels)
                if (const QString why = labelCut(label); !why.isEmpty())
                    cut << QStringLiteral("%1: %2").arg(kinds[i], why);
            for (const QString& fault : qarn::shelltest::layout::settingsColumnFaults(tab))
                cut << QStringLiteral("%1: %2").arg(kinds[i], fault);
            // The status line after stream breaks, as a running capture
            // words it.
            if (kinds[i] == QLatin1String("Counter") || kinds[i] == QLatin1String("Time tags")) {
                auto* status = tab->findChild<QLabel*>(QStringLiteral("statusLabel"));
                QVERIFY2(status, qPrintable(kinds[i]));
                tab->noteStreamBreaks(3, 12'345'678'901'234);
                status->setText(QStringLiteral("sample 1234   gate 0.100 s   last total 123456   live sum 1234560 Hz") +
                                tagStreamNotes(123456, 12) + lostTimeNote(3, 1'234'567'890) + tab->streamBreakNote());
                // Once the column is laid out for the new text.
                QTRY_VERIFY2(qarn::shelltest::layout::statusLineFault(status, tab).isEmpty(),
                             qPrintable(theme + QStringLiteral(", ") + kinds[i] + QStringLiteral(": ") +
                                        qarn::shelltest::layout::statusLineFault(status, tab)));
            }
        }
        for (const QString& line : cut)
            qWarning("%s: %s", qPrintable(theme), qPrintable(line));
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1: %2 cut (listed above)").arg(theme).arg(cut.size())));
    }

    void statusBarKeepsWarningsWhole_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<bool>("relay");
        for (const QString& theme : themeNames()) {
            QTest::newRow(qPrintable(theme + QStringLiteral(", instrument"))) << theme << false;
            QTest::newRow(qPrintable(theme + QStringLiteral(", relay"))) << theme << true;
        }
    }
    // A silent relay's warning beside a long instrument name and a long
    // acquisition detail: the flags, the warning and the connection label
    // stay whole; the detail gives way (elided with its whole text as the
    // tool tip, or dropped). Beside a relay's longer flags ("remote source")
    // the warning stays whole and in view; the static flags give way
    // (elided, their whole text the tool tip), the acquisition flag and the
    // connection stay whole.
    void statusBarKeepsWarningsWhole()
    {
        QFETCH(QString, theme);
        QFETCH(bool, relay);
        ThemedWindow w(theme, {QStringLiteral("Time tags")});
        QVERIFY(w.exposed);
        const QList<QLabel*> flags = Access::flags(w.window);
        QList<QLabel*> mayGiveWay{Access::detailLabel(w.window)};
        if (relay) {
            Access::connectionLabel(w.window)->setText(QStringLiteral("Network relay 192.168.100.200:65535"));
            for (int i = 0; i < 3; ++i) {
                flags[i]->setText(QStringList{QStringLiteral("Cal upload"), QStringLiteral("Clock lock"),
                                              QStringLiteral("Clock out")}[i] +
                                  QStringLiteral(": remote source"));
                mayGiveWay << flags[i];
            }
            flags[3]->setText(QStringLiteral("Acquisition: tag stream"));
        } else {
            // An identity of three full 8-character words.
            Access::connectionLabel(w.window)->setText(QStringLiteral("QARNLABS-TDC4QUAD-QT000001"));
        }
        QLabel* detail = Access::detailLabel(w.window);
        detail->setText(QStringLiteral("shared stream (external, USB / Packed delta (16 bit / 8 ps))"));
        w.window.onRelaySilent(relay ? 1234 : 12);
        // Laid out (the flags refitted to the new room) and painted: a label
        // that gives way has set its tool tip.
        for (int settle = 0; settle < 2; ++settle) {
            QCoreApplication::processEvents();
            shot(&w.window);
        }
        QStringList cut;
        QStatusBar* bar = w.window.statusBar();
        bool warned = false;
        for (QLabel* label : bar->findChildren<QLabel*>()) {
            if (!label->isVisible())
                continue;
            const QString why = labelCut(label);
            if (!why.isEmpty())
                cut << why;
            if (!mayGiveWay.contains(label))
                QVERIFY2(label->width() >= label->fontMetrics().horizontalAdvance(label->text()),
                         qPrintable(QStringLiteral("%1: \"%2\" squeezed to %3 px").arg(theme, label->text())
                                        .arg(label->width())));
            if (label->text().startsWith(QLatin1String("No data from the relay for"))) {
                warned = true;
                const QRect r(label->mapTo(bar, QPoint(0, 0)), label->size());
                QVERIFY2(bar->rect().contains(r), qPrintable(theme + QStringLiteral(": the warning out of view")));
            }
        }
        QVERIFY2(warned, qPrintable(theme));
        QVERIFY2(cut.isEmpty(), qPrintable(theme + QStringLiteral(": ") + cut.join(QStringLiteral("; "))));
        if (!relay)
            for (QLabel* flag : flags)
                QVERIFY2(flag->width() >= flag->fontMetrics().horizontalAdvance(flag->text()),
                         qPrintable(theme + QStringLiteral(": ") + flag->text()));
        // The silence over: the flags have their room back.
        w.window.onRelaySilent(0);
        QCoreApplication::processEvents();
        if (!relay)
            for (QLabel* flag : flags)
                QVERIFY2(flag->width() >= flag->fontMetrics().horizontalAdvance(flag->text()), qPrintable(flag->text()));
    }

    void timeTagStatusLineWhole_data() { themes(); }
    // The time-tag tab's status line with its stream notes, and a
    // recording's file name: shown whole (wrapped) in the panel.
    void timeTagStatusLineWhole()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme, {QStringLiteral("Time tags")});
        QVERIFY(w.exposed);
        auto* status = w.window.currentExperiment()->findChild<QLabel*>(QStringLiteral("statusLabel"));
        auto* recording = w.window.currentExperiment()->findChild<QLabel*>(QStringLiteral("recordingLabel"));
        QVERIFY(status && recording);
        status->setText(QStringLiteral("tags 123456789   elapsed 1234.5 s   decoded 12345.6 MB") +
                        QStringLiteral("   tags left out: 1234567   time jumps skipped: 12345"));
        recording->setText(QStringLiteral("Recording: qarn_2026-12-17_23-59-59_time_tags_part0001.qntime\n"
                                          "Folder: /home/someone/measurements/2026/december/long_run\n"
                                          "1.2 GB written, 123.4 GB free on disk"));
        QCoreApplication::processEvents();
        shot(&w.window);  // painted: a cut label has set its tool tip
        // The panel fits its column: nothing to scroll sideways to.
        for (QScrollArea* area : w.window.currentExperiment()->findChildren<QScrollArea*>())
            if (area->isAncestorOf(status))
                QVERIFY2(!area->horizontalScrollBar()->isVisible(), qPrintable(theme));
        // Each line of the recording whole, or its whole text the tool tip.
        bool whole = true;
        for (const QString& line : recording->text().split(QLatin1Char('\n')))
            whole = whole && recording->fontMetrics().horizontalAdvance(line) <= recording->contentsRect().width();
        QVERIFY2(whole || recording->toolTip() == recording->text(), qPrintable(theme));
        for (QLabel* label : {status, recording}) {
            const QString why = labelCut(label);
            QVERIFY2(why.isEmpty(), qPrintable(theme + QStringLiteral(": ") + why));
            // Wrapped lines are whole only when the label got the height
            // they need.
            if (label->wordWrap())
                QVERIFY2(label->height() >= label->heightForWidth(label->width()),
                         qPrintable(theme + QStringLiteral(": ") + label->objectName()));
            QVERIFY2(label->geometry().right() <= label->parentWidget()->rect().right(),
                     qPrintable(label->objectName()));
        }
    }

    void statusBarMessageWhole_data() { themes(); }
    // "Loaded configuration from <path>" beside the instrument's name and a
    // long acquisition detail: the message has the room left of the
    // permanent labels (the detail gives way), or its whole text is the
    // bar's tool tip.
    void statusBarMessageWhole()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme, {QStringLiteral("Time tags")});
        QVERIFY(w.exposed);
        QStatusBar* bar = w.window.statusBar();
        Access::connectionLabel(w.window)->setText(QStringLiteral("QARNLABS-TDC4QUAD-QT000001"));
        Access::detailLabel(w.window)->setText(
            QStringLiteral("shared stream (external, USB / Packed delta (16 bit / 8 ps))"));
        QCoreApplication::processEvents();
        const QString message =
            QStringLiteral("Loaded configuration from /home/someone/.config/qarn/last_config.json");
        bar->showMessage(message, 60000);
        QCoreApplication::processEvents();
        int firstPermanent = bar->width();
        for (QLabel* label : bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->isVisible() && label->width() > 0)
                firstPermanent = std::min(firstPermanent, label->x());
        const int need = bar->fontMetrics().horizontalAdvance(message);
        // The message's ink: as wide as its text, and clear of the first
        // permanent label.
        const QImage image = shot(bar);
        const QRect room(0, 2, firstPermanent, bar->height() - 4);
        const QRect ink = inkBox(image, room, groundOf(image, room), 2.0);
        QVERIFY2((ink.width() >= need - 4 && ink.right() <= firstPermanent - 3) || bar->toolTip() == message,
                 qPrintable(QStringLiteral("%1: %2 px of message, ink %3..%4, room %5")
                                .arg(theme)
                                .arg(need)
                                .arg(ink.left())
                                .arg(ink.right())
                                .arg(firstPermanent)));
        bar->clearMessage();
        QCoreApplication::processEvents();
        QCOMPARE(Access::detailLabel(w.window)->maximumWidth(), QWIDGETSIZE_MAX);
    }

    // Every tab in every theme at the default size, one picture each, for
    // the run's artefacts.
    void everyTabInEveryTheme()
    {
        const QStringList kinds = knownExperimentTypes();
        ThemedWindow w(QStringLiteral("qarn"), kinds);
        QVERIFY(w.exposed);
        // The Counter tab at its longest: with its coincidence traces.
        w.showTab(int(kinds.indexOf(QStringLiteral("Counter"))));
        enableCoincidenceTraces(w.window.currentExperiment());
        QString folder = qEnvironmentVariable("QARN_LEGIBILITY_GALLERY_DIR");
        if (folder.isEmpty())
            folder = QDir::currentPath() + QStringLiteral("/legibility_gallery");
        QVERIFY(QDir().mkpath(folder));
        for (const QString& theme : themeNames()) {
            w.window.applyTheme(theme);
            for (int i = 0; i < kinds.size(); ++i) {
                w.showTab(i);
                QString name = QStringLiteral("%1_%2").arg(theme, kinds[i]).toLower();
                name.replace(QLatin1Char(' '), QLatin1Char('_'));
                QVERIFY(shot(&w.window).save(folder + QStringLiteral("/%1.png").arg(name)));
            }
        }
    }
};

QARN_SHELL_TEST_MAIN(TestShellLegibility)
#include "test_shell_legibility.moc"
