// The experiment tab widget: detaching tabs into dock panes and back, the
// dock's size, the "+" button's place, and the guarded page and owner.
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QSignalSpy>
#include <QTabBar>
#include <QToolButton>
#include <QtTest>

#include <memory>

#include "DetachableTabWidget.hpp"
#include "shell/shell_fixture.hpp"

using qarn::zandrel::gui::DetachableTabWidget;

namespace {

// A page whose size hint the test chooses.
class SizedPage : public QWidget {
public:
    explicit SizedPage(QSize hint) : hint_(hint) {}
    // Lets dockSize() control the hint from which the dock's opening size is derived.
    QSize sizeHint() const override { return hint_; }

private:
    QSize hint_;
};

// Searches every widget of the application, because a dock detached from a tab widget outside a
// main window has no parent to search from. Requiring visibility leaves out closed docks that
// still wait for deletion.
QList<QDockWidget*> openDocks() {
    QList<QDockWidget*> docks;
    for (QWidget* w : QApplication::allWidgets()) {
        auto* dock = qobject_cast<QDockWidget*>(w);
        if (dock && dock->objectName() == QLatin1String("ExperimentDock") && dock->isVisible()) docks << dock;
    }
    return docks;
}

// Deferred deletes are sent explicitly because processEvents() alone does not destroy
// deleteLater() objects when called at the loop level where they were posted.
void processDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Picks the button by its text, since a tab bar has tool buttons of its own for scrolling. Returns
// null when no button shows "+".
QToolButton* addButtonOf(DetachableTabWidget& tabs) {
    for (QToolButton* b : tabs.findChildren<QToolButton*>())
        if (b->text() == QLatin1String("+")) return b;
    return nullptr;
}

// Three tabs "A", "B", "C" whose pages are labels of the same texts.
void addThreeTabs(DetachableTabWidget& tabs) {
    for (const char* name : {"A", "B", "C"}) tabs.addTab(new QLabel(QString::fromLatin1(name)), QString::fromLatin1(name));
}

}  // namespace

// Each test slot runs once per row of its _data slot and builds its own tab widget, so rows share
// only what is left in the application's widget list, which cleanup() clears of open docks.
class TestDetachableTabs : public QObject {
    Q_OBJECT

private slots:
    // Runs after every row, also one that stopped at a failed check. A parentless dock would
    // otherwise outlive its test, and openDocks() would count it in the next one.
    void cleanup() {
        for (QDockWidget* dock : openDocks()) delete dock;
        processDeferredDeletes();
    }

    // An empty title marks an index that must be refused. With three tabs the valid range is 0..2,
    // so 3 is the first index past the end.
    void detachTab_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("detachedTitle");
        QTest::newRow("negative") << -1 << QString();
        QTest::newRow("count") << 3 << QString();
        QTest::newRow("far past the end") << 99 << QString();
        QTest::newRow("first") << 0 << QStringLiteral("A");
        QTest::newRow("last") << 2 << QStringLiteral("C");
    }
    void detachTab() {
        QFETCH(int, index);
        QFETCH(QString, detachedTitle);
        DetachableTabWidget tabs(nullptr);
        addThreeTabs(tabs);
        // Taken before detaching, because afterwards the same index means another tab or none.
        QPointer<QWidget> page = index >= 0 && index < 3 ? tabs.widget(index) : nullptr;

        tabs.detachTab(index);

        const QList<QDockWidget*> docks = openDocks();
        if (detachedTitle.isEmpty()) {
            QCOMPARE(tabs.count(), 3);
            QVERIFY(docks.isEmpty());
            return;
        }
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(docks.size(), 1);
        QCOMPARE(docks[0]->windowTitle(), detachedTitle);
        QCOMPARE(docks[0]->widget(), page.data());
        // Detaching moves ownership as well: the page becomes a child of the dock and is no longer
        // held by the tab widget.
        QCOMPARE(page->parentWidget(), docks[0]);
        QVERIFY(docks[0]->isFloating());
        for (int i = 0; i < tabs.count(); ++i) QVERIFY(tabs.tabText(i) != detachedTitle);
    }

    // The dock opens at the page's size hint, but never smaller than 760 x 540,
    // whether it floats over a main window or stands alone.
    void dockSize_data() {
        QTest::addColumn<QSize>("hint");
        QTest::addColumn<bool>("inMainWindow");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("small hint, alone") << QSize(400, 300) << false << QSize(760, 540);
        QTest::newRow("large hint, alone") << QSize(1000, 700) << false << QSize(1000, 700);
        QTest::newRow("small hint, main window") << QSize(400, 300) << true << QSize(760, 540);
        QTest::newRow("large hint, main window") << QSize(1000, 700) << true << QSize(1000, 700);
        // Shows that width and height are bounded separately: 900 exceeds 760 and is kept, while
        // 200 is raised to 540.
        QTest::newRow("wide and flat hint") << QSize(900, 200) << false << QSize(900, 540);
    }
    void dockSize() {
        QFETCH(QSize, hint);
        QFETCH(bool, inMainWindow);
        QFETCH(QSize, expected);
        QMainWindow window;
        auto* tabs = new DetachableTabWidget(nullptr);
        // Exactly one owner deletes the tab widget: this pointer when it stands alone, or the main
        // window once setCentralWidget() has taken it.
        std::unique_ptr<DetachableTabWidget> standalone;
        if (inMainWindow) {
            window.setCentralWidget(tabs);
            window.resize(1200, 900);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
        } else {
            standalone.reset(tabs);
        }
        tabs->addTab(new SizedPage(hint), QStringLiteral("Sized"));

        tabs->detachTab(0);

        const QList<QDockWidget*> docks = openDocks();
        QCOMPARE(docks.size(), 1);
        QDockWidget* dock = docks[0];
        QCOMPARE(dock->parentWidget(), inMainWindow ? static_cast<QWidget*>(&window) : nullptr);
        QVERIFY(dock->isFloating());
        // The minimum size is a separate limit from the 760 x 540 floor on the opening size: a
        // user may still shrink the dock below that, down to 480 x 360.
        QCOMPARE(dock->minimumSize(), QSize(480, 360));
        QCOMPARE(dock->size(), expected);
        if (inMainWindow) QCOMPARE(window.dockWidgetArea(dock), Qt::RightDockWidgetArea);
        // The size is compared again after pending events have run, so a late layout or resize
        // event that changes it also fails the test.
        QCoreApplication::processEvents();
        QCOMPARE(dock->size(), expected);
    }

    void addButtonPosition_data() {
        QTest::addColumn<int>("tabCount");
        QTest::newRow("no tab") << 0;
        QTest::newRow("one tab") << 1;
        QTest::newRow("three tabs") << 3;
    }
    void addButtonPosition() {
        QFETCH(int, tabCount);
        DetachableTabWidget tabs(nullptr);
        tabs.resize(800, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        // Tabs are added once the widget is visible, so the button has to move as they arrive and
        // not just be placed correctly at the first show.
        for (int i = 0; i < tabCount; ++i) tabs.addTab(new QLabel(QStringLiteral("page")), QStringLiteral("Tab %1").arg(i));

        QToolButton* add = addButtonOf(tabs);
        QVERIFY(add);
        QVERIFY(add->isVisible());
        QCOMPARE(add->size(), QSize(30, 26));
        QCOMPARE(add->focusPolicy(), Qt::NoFocus);
        QCOMPARE(add->toolTip(), QStringLiteral("New measurement"));
        const QTabBar* bar = tabs.tabBar();
        if (tabCount == 0) {
            // Without tabs there is no tab rectangle to measure from, so a fixed offset from the
            // left edge and the bar's top applies.
            QCOMPARE(add->pos(), QPoint(6, bar->y() + 2));
        } else {
            const QRect last = bar->tabRect(tabCount - 1);
            // QRect::right() is the last pixel inside the tab, so adding 6 leaves five free pixels
            // between tab and button.
            QCOMPARE(add->x(), bar->x() + last.right() + 6);
            // Centres the 26 px high button on the tab: a tab 30 px high gives an offset of (30 -
            // 26) / 2 = 2.
            QCOMPARE(add->y(), bar->y() + (last.height() - 26) / 2);
            // Right of the last tab, not over it, and vertically on it.
            QVERIFY(add->geometry().left() > bar->mapTo(&tabs, last.topRight()).x());
            // Integer division can put the centres one pixel apart. For a tab at y 0 and 31 px
            // high the offset is 2, the button spans 2..27 with its centre at 14, and the tab's
            // centre is 15.
            QVERIFY(qAbs(add->geometry().center().y() - bar->mapTo(&tabs, last.center()).y()) <= 1);
        }

        QSignalSpy requested(&tabs, &DetachableTabWidget::addRequested);
        add->click();
        QCOMPARE(requested.count(), 1);
    }

    // The button follows the tabs when one is detached and when it returns.
    void addButtonFollowsDetachAndReturn() {
        DetachableTabWidget tabs(nullptr);
        tabs.resize(800, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        addThreeTabs(tabs);
        QToolButton* add = addButtonOf(tabs);
        // Computed afresh at each call, so it describes the tabs present at that moment.
        const auto expectedX = [&] { return tabs.tabBar()->x() + tabs.tabBar()->tabRect(tabs.count() - 1).right() + 6; };
        const int withThree = add->x();
        QCOMPARE(withThree, expectedX());

        tabs.detachTab(1);
        QCOMPARE(add->x(), expectedX());
        // Guards against a button that stayed put: with one tab fewer, the row ends further left.
        QVERIFY(add->x() < withThree);

        openDocks().value(0)->close();
        // Compared straight after close() with no events processed, so the page's return and the
        // button's move must both happen within that call.
        QCOMPARE(add->x(), expectedX());
    }

    // The page returns as the last tab, current, with its title; not at its
    // old place.
    void closingDockReturnsPageAsLastTab() {
        DetachableTabWidget tabs(nullptr);
        tabs.resize(800, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        addThreeTabs(tabs);
        // Starts away from the place where the page will return, so that the final current index
        // of 2 can only come from the reattachment.
        tabs.setCurrentIndex(0);
        QPointer<QWidget> page = tabs.widget(1);

        tabs.detachTab(1);
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(tabs.tabText(0), QStringLiteral("A"));
        QCOMPARE(tabs.tabText(1), QStringLiteral("C"));
        QList<QDockWidget*> docks = openDocks();
        QCOMPARE(docks.size(), 1);
        QPointer<QDockWidget> dock = docks[0];

        QVERIFY(dock->close());
        // Lets a dock that is disposed of through deleteLater() really go before the pointer is
        // tested.
        processDeferredDeletes();

        QVERIFY(!dock);
        QVERIFY(page);
        QCOMPARE(tabs.count(), 3);
        QCOMPARE(tabs.widget(2), page.data());
        QCOMPARE(tabs.tabText(2), QStringLiteral("B"));
        QCOMPARE(tabs.currentIndex(), 2);
        // Changing a widget's parent hides it, so the returned page must have been shown again,
        // here as the current tab.
        QVERIFY(page->isVisible());
    }

    // Whichever of the tab widget and the page goes first, the dock closes
    // cleanly; a page whose tab widget has gone is destroyed with the dock.
    void dockOutlivesItsPartners_data() {
        QTest::addColumn<bool>("destroyTabWidget");
        QTest::newRow("tab widget destroyed") << true;
        QTest::newRow("page destroyed") << false;
    }
    void dockOutlivesItsPartners() {
        QFETCH(bool, destroyTabWidget);
        auto tabs = std::make_unique<DetachableTabWidget>(nullptr);
        addThreeTabs(*tabs);
        // QPointers turn null when their object dies, which lets the checks below ask about the
        // page and the dock without touching freed memory.
        QPointer<QWidget> page = tabs->widget(1);
        tabs->detachTab(1);
        QPointer<QDockWidget> dock = openDocks().value(0);
        QVERIFY(dock);

        if (destroyTabWidget)
            tabs.reset();
        else
            delete page.data();
        QVERIFY(dock->close());
        processDeferredDeletes();

        QVERIFY(!dock);
        QVERIFY(!page);
        // In the row where only the page died, the dock has nothing to give back, so the two
        // remaining tabs stay as they are.
        if (tabs) QCOMPARE(tabs->count(), 2);
    }

    // Right-click on a tab offers "Open in dock pane"; on the empty part of
    // the bar nothing opens.
    void contextMenu_data() {
        QTest::addColumn<bool>("withTabs");
        QTest::addColumn<bool>("onTab");
        QTest::newRow("on the second tab") << true << true;
        QTest::newRow("empty part of the bar") << true << false;
        QTest::newRow("bar without tabs") << false << false;
    }
    void contextMenu() {
        QFETCH(bool, withTabs);
        QFETCH(bool, onTab);
        DetachableTabWidget tabs(nullptr);
        tabs.resize(800, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        if (withTabs) addThreeTabs(tabs);
        QTabBar* bar = tabs.tabBar();
        // In the bar's own coordinates: the middle of tab "B", a point 40 px past the last tab, or
        // a point near the corner of a bar without tabs.
        const QPoint pos = onTab      ? bar->tabRect(1).center()
                           : withTabs ? QPoint(bar->tabRect(2).right() + 40, bar->height() / 2)
                                      : QPoint(10, 5);
        // Confirms the chosen point before it is used; if the tab layout changed, the test would
        // otherwise exercise the wrong case.
        QCOMPARE(bar->tabAt(pos), onTab ? 1 : -1);

        // Must exist before the event is sent: a menu run with exec() blocks inside sendEvent(),
        // and only the driver's timer can then operate it. An unexpected menu is escaped and ends
        // up in failures().
        qarn::shelltest::ModalDriver driver;
        if (onTab) driver.chooseMenuEntry(QStringLiteral("Open in dock pane"));
        QContextMenuEvent event(QContextMenuEvent::Mouse, pos, bar->mapToGlobal(pos));
        QCoreApplication::sendEvent(bar, &event);
        QCoreApplication::processEvents();

        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join(u'\n')));
        // Fails when no menu appeared at all, since the queued choice would then still be waiting.
        QVERIFY(driver.allStepsDone());
        if (onTab) {
            QCOMPARE(driver.seen(), QStringList{QStringLiteral("QMenu")});
            QCOMPARE(tabs.count(), 2);
            QCOMPARE(openDocks().value(0)->windowTitle(), QStringLiteral("B"));
        } else {
            QVERIFY(driver.seen().isEmpty());
            QCOMPARE(tabs.count(), withTabs ? 3 : 0);
            QVERIFY(openDocks().isEmpty());
        }
    }

    void doubleClickDetaches() {
        DetachableTabWidget tabs(nullptr);
        tabs.resize(800, 500);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));
        addThreeTabs(tabs);
        // The click lands on the last tab, so detaching "C" also shows that the tab under the
        // pointer is used, not the current one, which is "A".
        QTest::mouseDClick(tabs.tabBar(), Qt::LeftButton, Qt::NoModifier, tabs.tabBar()->tabRect(2).center());
        QCOMPARE(tabs.count(), 2);
        QCOMPARE(openDocks().value(0)->windowTitle(), QStringLiteral("C"));
    }

    // Calls reattach() directly, without a dock. A null page must be ignored and leave the count
    // at three.
    void reattach() {
        DetachableTabWidget tabs(nullptr);
        addThreeTabs(tabs);
        tabs.reattach(nullptr, QStringLiteral("nothing"));
        QCOMPARE(tabs.count(), 3);
        // Created without a parent; the tab widget takes it over, so the test does not delete it.
        auto* page = new QLabel(QStringLiteral("back"));
        tabs.reattach(page, QStringLiteral("Back"));
        QCOMPARE(tabs.count(), 4);
        QCOMPARE(tabs.currentIndex(), 3);
        QCOMPARE(tabs.tabText(3), QStringLiteral("Back"));
        QCOMPARE(page->parentWidget()->parentWidget(), &tabs);  // the tab widget's page stack
    }
};

QARN_SHELL_TEST_MAIN(TestDetachableTabs)
#include "test_detachable_tabs.moc"
