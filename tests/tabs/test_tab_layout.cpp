// Every tab is built from the framework's layout pieces, and each keeps its
// own look: which plot cells carry their own view toolbar, whether that
// bar's reset and axis actions explain themselves, the captions' style role,
// and the settings beside the plots over the measurement toolbar. Every
// "Drag zoom" must drive the chart it stands under, not a neighbour's.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QSplitter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <memory>

using namespace qarn::zandrel::gui;

namespace {

std::unique_ptr<ExperimentTab> makeTab(const QString& kind)
{
    if (kind == QLatin1String("counter"))
        return std::make_unique<CounterTab>();
    if (kind == QLatin1String("coincidence"))
        return std::make_unique<CoincidenceTab>();
    if (kind == QLatin1String("time tags"))
        return std::make_unique<TimeTagTab>();
    if (kind == QLatin1String("correlation"))
        return std::make_unique<CorrelationTab>();
    if (kind == QLatin1String("multi correlation"))
        return std::make_unique<MultiCorrelationTab>();
    return std::make_unique<FrequencyTab>();
}

QAction* actionNamed(QToolBar* bar, const QString& text)
{
    for (QAction* action : bar->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// The chart a view toolbar acts on: the tab's plot for the measurement
// toolbar, else the one chart in the bar's own cell.
BarChartWidget* chartOf(QToolBar* bar, ExperimentTab& tab)
{
    if (bar->objectName() == QLatin1String("MeasurementToolBar"))
        return tab.plotWidget();
    const auto charts = bar->parentWidget()->findChildren<BarChartWidget*>(Qt::FindDirectChildrenOnly);
    return charts.size() == 1 ? charts.front() : nullptr;
}

}  // namespace

class TabLayoutTest : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

private slots:
    void initTestCase()
    {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (home_.path() + QStringLiteral("/config")).toLocal8Bit());
        QStandardPaths::setTestModeEnabled(true);
    }

    void eachTabKeepsItsLayout_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("cellViewBars");        // plot cells with their own view toolbar
        QTest::addColumn<bool>("cellResetToolTips");  // on those bars' "Reset view" and "Axis..."
        QTest::addColumn<bool>("measurementViewBar"); // view actions on the measurement toolbar
        QTest::addColumn<QString>("captionRole");     // object name of the charts' captions
        QTest::addColumn<bool>("settingsScroll");     // settings in a scroll area

        QTest::newRow("counter") << "counter" << 0 << false << true << "Muted" << true;
        QTest::newRow("coincidence") << "coincidence" << 2 << true << false << "PageTitle" << false;
        QTest::newRow("time tags") << "time tags" << 0 << false << true << "" << true;
        QTest::newRow("correlation") << "correlation" << 3 << true << false << "PageTitle" << true;
        QTest::newRow("multi correlation") << "multi correlation" << 2 << false << false << "PageTitle" << true;
        QTest::newRow("frequency") << "frequency" << 0 << false << false << "PageTitle" << true;
    }

    void eachTabKeepsItsLayout()
    {
        QFETCH(QString, kind);
        QFETCH(int, cellViewBars);
        QFETCH(bool, cellResetToolTips);
        QFETCH(bool, measurementViewBar);
        QFETCH(QString, captionRole);
        QFETCH(bool, settingsScroll);

        std::unique_ptr<ExperimentTab> tab = makeTab(kind);

        // Settings on the left, the plots over the measurement toolbar on
        // the right, in one horizontal splitter filling the tab.
        QVERIFY(tab->layout() && tab->layout()->count() == 1);
        auto* split = qobject_cast<QSplitter*>(tab->layout()->itemAt(0)->widget());
        QVERIFY(split);
        QCOMPARE(split->orientation(), Qt::Horizontal);
        QCOMPARE(split->count(), 2);
        // The scroll area may have status lines below it, which stay in view.
        QWidget* settingsSide = split->widget(0);
        if (settingsSide->layout() && settingsSide->layout()->count() > 0 &&
            qobject_cast<QScrollArea*>(settingsSide->layout()->itemAt(0)->widget()))
            settingsSide = settingsSide->layout()->itemAt(0)->widget();
        QCOMPARE(QString::fromLatin1(settingsSide->metaObject()->className()),
                 settingsScroll ? QStringLiteral("QScrollArea") : QStringLiteral("QWidget"));
        QWidget* plotSide = split->widget(1);
        auto* measurementBar = plotSide->findChild<QToolBar*>(QStringLiteral("MeasurementToolBar"));
        QVERIFY(measurementBar);
        QCOMPARE(measurementBar->parentWidget(), plotSide);
        const auto charts = tab->findChildren<BarChartWidget*>();
        QVERIFY(!charts.isEmpty());
        for (BarChartWidget* chart : charts)
            QVERIFY2(plotSide->isAncestorOf(chart), qPrintable(chart->objectName()));
        QVERIFY(split->widget(0)->findChildren<BarChartWidget*>().isEmpty());

        // Each chart in its cell under a caption in the tab's style role.
        if (!captionRole.isEmpty())
            for (BarChartWidget* chart : charts) {
                const auto captions = chart->parentWidget()->findChildren<QLabel*>(Qt::FindDirectChildrenOnly);
                QCOMPARE(captions.size(), 1);
                QCOMPARE(captions.front()->objectName(), captionRole);
            }

        int cellBars = 0;
        bool measurementHasView = false;
        for (QToolBar* bar : tab->findChildren<QToolBar*>()) {
            QAction* zoom = actionNamed(bar, QStringLiteral("Drag zoom"));
            if (!zoom)
                continue;
            QAction* reset = actionNamed(bar, QStringLiteral("Reset view"));
            QAction* axis = actionNamed(bar, QStringLiteral("Axis..."));
            QVERIFY(reset && axis);
            QVERIFY(!zoom->toolTip().isEmpty());
            const bool isMeasurementBar = bar->objectName() == QLatin1String("MeasurementToolBar");
            const bool toolTips = isMeasurementBar || cellResetToolTips;
            if (isMeasurementBar)
                measurementHasView = true;
            else
                ++cellBars;
            QCOMPARE(reset->toolTip() == QLatin1String("Fit all data (or double-click the plot)"), toolTips);
            QCOMPARE(axis->toolTip() == QLatin1String("Type in exact axis limits"), toolTips);

            BarChartWidget* chart = chartOf(bar, *tab);
            QVERIFY(chart);
            QList<bool> modes;
            for (BarChartWidget* c : charts)
                modes << c->isBoxZoomMode();
            QCOMPARE(zoom->isChecked(), chart->isBoxZoomMode());
            zoom->trigger();
            for (qsizetype i = 0; i < charts.size(); ++i)
                QCOMPARE(charts[i]->isBoxZoomMode(), charts[i] == chart ? !modes[i] : modes[i]);
            zoom->trigger();
            QCOMPARE(chart->isBoxZoomMode(), modes[charts.indexOf(chart)]);
        }
        QCOMPARE(cellBars, cellViewBars);
        QCOMPARE(measurementHasView, measurementViewBar);
    }
};

QTEST_MAIN(TabLayoutTest)
#include "test_tab_layout.moc"
