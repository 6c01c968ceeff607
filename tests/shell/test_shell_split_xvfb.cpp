// The split view on a real X display with two time-tag tabs: saves
// shots of the panes stacked and side by side to QARN_SHELL_GALLERY_DIR.

#include "TimeTagTab.hpp"
#include "ExperimentTab.hpp"
#include "SplitView.hpp"
#include "shell_fixture.hpp"

#include <QSplitter>

#include <memory>

using namespace qarn::zandrel::gui;

// Needs a real window system, because the pictures and pane positions come from a window that is
// truly exposed.
class TestShellSplitXvfb : public QObject {
    Q_OBJECT

private slots:
    void stackedThenSideBySide()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        auto a = std::make_unique<TimeTagTab>();
        // The tabs are declared before the view and so outlive it; their plots are lent to it
        // until it closes.
        auto b = std::make_unique<TimeTagTab>();
        SplitView view;
        view.addExperiment(a.get());
        view.addExperiment(b.get());
        QCOMPARE(view.entryList().size(), 2);
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QString dir = qEnvironmentVariable("QARN_SHELL_GALLERY_DIR");
        QVERIFY(!dir.isEmpty());
        QSplitter* splitter = view.splitterWidget();
        QCOMPARE(splitter->orientation(), Qt::Vertical);
        // The splitter lays out its panes in the event loop, so the position is polled: the second
        // pane must come to lie below the first before the shot is taken.
        QTRY_VERIFY(splitter->widget(1)->y() > splitter->widget(0)->y());
        QVERIFY(view.grab().save(dir + QStringLiteral("/split_view_stacked.png")));
        view.toggleOrientation();
        QTRY_VERIFY(splitter->widget(1)->x() > splitter->widget(0)->x());
        QVERIFY(view.grab().save(dir + QStringLiteral("/split_view_side_by_side.png")));
        // Closing hands both plots back, which the last check confirms.
        view.close();
        QVERIFY(!a->isPlotLent() && !b->isPlotLent());
    }
};

QARN_SHELL_TEST_MAIN(TestShellSplitXvfb)
#include "test_shell_split_xvfb.moc"
