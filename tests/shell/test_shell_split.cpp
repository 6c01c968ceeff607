// The split view with stub tabs on the real ExperimentTab base (offscreen):
// lending and returning plots, panes removed by button, by closing and by a
// tab's destruction, the orientation, and the main window destroyed while
// plots are lent (one of their tabs in a dock pane, run under ASan).

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "SplitView.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QDockWidget>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

#include <memory>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

class PlotTab : public ExperimentTab {
public:
    PlotTab()
    {
        plot = new BarChartWidget;
        auto* layout = new QVBoxLayout(this);
        layout->addWidget(createPlotColumn(plot));
    }
    QString experimentType() const override { return QStringLiteral("Stub"); }
    BarChartWidget* plotWidget() const override { return plot; }
    BarChartWidget* plot = nullptr;
};

// The plot sits in its tab (not lent) or in a pane of the view.
bool plotAtHome(PlotTab* tab)
{
    return !tab->isPlotLent() && tab->plot->parentWidget() && tab->isAncestorOf(tab->plot);
}

QPushButton* removeButton(SplitView& view, int pane)
{
    QWidget* container = view.entryList().at(pane).container;
    for (auto* b : container->findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Remove"))
            return b;
    return nullptr;
}

}  // namespace

class TestShellSplit : public QObject {
    Q_OBJECT

private slots:
    // One scene per row: three tabs, an action, then the panes left, the
    // window's visibility and which plots are home.
    void panes_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("panes");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<QList<bool>>("home");  // plots of tabs 0..2 back in their tabs
        QTest::newRow("same tab twice") << "twice" << 1 << true << QList<bool>{false, true, true};
        QTest::newRow("plot lent already") << "lent" << 0 << false << QList<bool>{false, true, true};
        QTest::newRow("Remove on the first of two") << "removeFirst" << 1 << true << QList<bool>{true, false, true};
        QTest::newRow("Remove on the last") << "removeLast" << 0 << false << QList<bool>{true, true, true};
        QTest::newRow("close with three") << "close" << 0 << false << QList<bool>{true, true, true};
        QTest::newRow("returnAll") << "returnAll" << 0 << false << QList<bool>{true, true, true};
        QTest::newRow("removeEntry -1 and n") << "badIndex" << 2 << true << QList<bool>{false, false, true};
        QTest::newRow("tab destroyed while lent") << "destroy" << 1 << true << QList<bool>{false, false, true};
        QTest::newRow("only tab destroyed") << "destroyOnly" << 0 << false << QList<bool>{false, true, true};
    }
    void panes()
    {
        QFETCH(QString, action);
        QFETCH(int, panes);
        QFETCH(bool, visible);
        QFETCH(QList<bool>, home);
        QWidget host;
        std::unique_ptr<PlotTab> tabs[3] = {std::make_unique<PlotTab>(), std::make_unique<PlotTab>(),
                                            std::make_unique<PlotTab>()};
        SplitView view(&host);
        QVERIFY(view.isWindow());
        QPointer<BarChartWidget> destroyedPlot;
        if (action == "twice") {
            view.addExperiment(tabs[0].get());
            view.addExperiment(tabs[0].get());
        } else if (action == "lent") {
            QVERIFY(tabs[0]->borrowPlot());
            view.addExperiment(tabs[0].get());
        } else if (action == "removeFirst" || action == "removeLast") {
            view.addExperiment(tabs[0].get());
            view.addExperiment(tabs[1].get());
            removeButton(view, 0)->click();
            if (action == "removeLast")
                removeButton(view, 0)->click();
        } else if (action == "close" || action == "returnAll") {
            for (auto& t : tabs)
                view.addExperiment(t.get());
            QCOMPARE(view.splitterWidget()->count(), 3);
            if (action == "close")
                view.close();
            else {
                view.returnAll();
                view.hide();
            }
        } else if (action == "badIndex") {
            view.addExperiment(tabs[0].get());
            view.addExperiment(tabs[1].get());
            view.removeEntry(-1, true);
            view.removeEntry(2, true);
        } else if (action == "destroy" || action == "destroyOnly") {
            view.addExperiment(tabs[0].get());
            if (action == "destroy")
                view.addExperiment(tabs[1].get());
            destroyedPlot = tabs[0]->plot;
            tabs[0].reset();
            // No return: the plot goes with its pane.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QVERIFY(destroyedPlot.isNull());
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(view.entryList().size(), panes);
        QCOMPARE(view.splitterWidget()->count(), panes);
        QCOMPARE(view.isVisible(), visible);
        for (int i = 0; i < 3; ++i) {
            if (!tabs[i])
                continue;
            QVERIFY2(plotAtHome(tabs[i].get()) == home[i], qPrintable(QStringLiteral("tab %1").arg(i)));
            QCOMPARE(view.contains(tabs[i].get()), !home[i] && action != "lent");
        }
        // A later split shows the window again with one pane.
        if (action == "close") {
            view.addExperiment(tabs[2].get());
            QVERIFY(view.isVisible());
            QCOMPARE(view.entryList().size(), 1);
        }
    }

    void orientation()
    {
        SplitView view;
        QCOMPARE(view.splitterWidget()->orientation(), Qt::Vertical);
        QAction* toggle = view.findChild<QToolBar*>()->actions().value(0);
        QVERIFY(toggle);
        toggle->trigger();
        QCOMPARE(view.splitterWidget()->orientation(), Qt::Horizontal);
        view.toggleOrientation();
        QCOMPARE(view.splitterWidget()->orientation(), Qt::Vertical);
    }

    // The window's split connection makes the view once, with the window
    // as parent; two panes of one kind carry their tabs' titles.
    void splitRequestFromWindow()
    {
        MainWindow w;
        auto* a = new PlotTab;
        auto* b = new PlotTab;
        w.addExperimentTab(a);
        w.addExperimentTab(b);
        QVERIFY(!Access::splitView(w));
        emit a->splitRequested();
        SplitView* view = Access::splitView(w);
        QVERIFY(view);
        QCOMPARE(view->parentWidget(), &w);
        emit b->splitRequested();
        QCOMPARE(Access::splitView(w), view);
        QCOMPARE(view->entryList().size(), 2);
        QVERIFY(a->isPlotLent() && b->isPlotLent());
        QStringList titles;
        for (const SplitView::Entry& entry : view->entryList())
            titles << entry.container->findChild<QLabel*>(QStringLiteral("PageTitle"))->text();
        QCOMPARE(titles, QStringList({QStringLiteral("Stub 1"), QStringLiteral("Stub 2")}));
        const DetachableTabWidget* tabs = Access::experimentTabs(w);
        QCOMPARE(titles, QStringList({tabs->tabText(0), tabs->tabText(1)}));
    }

    // Two lent plots when the window goes; one tab was docked after the
    // view existed, so it outlives the view. Its plot must be back home
    // (under ASan a stale plot would show as use after free here).
    void windowDestroyedWithLentPlots()
    {
        auto w = std::make_unique<MainWindow>();
        auto* a = new PlotTab;
        auto* b = new PlotTab;
        w->addExperimentTab(a);
        w->addExperimentTab(b);
        emit a->splitRequested();
        emit b->splitRequested();
        auto* dock = new QDockWidget(QStringLiteral("pane"), w.get());
        Access::experimentTabs(*w)->removeTab(Access::experimentTabs(*w)->indexOf(b));
        dock->setWidget(b);
        QPointer<PlotTab> docked(b);
        QPointer<BarChartWidget> dockedPlot(b->plot);
        bool dockedPlotHome = false;
        connect(dock, &QObject::destroyed, this, [&] {});
        connect(b, &QObject::destroyed, this, [&] { dockedPlotHome = !dockedPlot.isNull(); });
        w.reset();
        QVERIFY(docked.isNull());
        QVERIFY(dockedPlotHome);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

QARN_SHELL_TEST_MAIN(TestShellSplit)
#include "test_shell_split.moc"
