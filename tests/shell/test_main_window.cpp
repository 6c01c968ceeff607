// The main window's frame and themes, offscreen: construction, menus,
// status flags, the action-enable rule, the current-tab handler, and how a
// theme restyles the application and the charts.

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "SetupPage.hpp"
#include "Themes.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QActionGroup>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QProxyStyle>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count (their allocator bypasses malloc's books).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

// Bytes the allocator has handed out and not had back.
std::size_t heapInUse()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    // The count covers blocks in use in malloc's arenas, so memory that was freed but kept by the
    // allocator does not show as growth. mallinfo2 has size_t fields and so does not wrap at 2 GB
    // as the int fields of mallinfo do.
    return mallinfo2().uordblks;
#endif
}

// An experiment tab with an optional chart of its own.
class StubTab : public ExperimentTab {
public:
    // The chart is a child of the tab and is deleted with it. Without one plotWidget() returns
    // null, which stands for an experiment that has nothing to plot.
    explicit StubTab(bool withChart)
    {
        if (withChart)
            chart = new BarChartWidget(this);
    }
    QString experimentType() const override { return QStringLiteral("Stub"); }
    BarChartWidget* plotWidget() const override { return chart; }
    BarChartWidget* chart = nullptr;
};

// Counts the polishes of the widgets it styles.
class CountingStyle : public QProxyStyle {
public:
    // The proxy takes ownership of the Fusion style it is given. Naming the style keeps the test
    // independent of the platform's default.
    CountingStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    // Overriding this one overload hides the base class's others, for the application and the
    // palette; the using declaration below brings them back.
    void polish(QWidget* w) override
    {
        ++polishes;
        QProxyStyle::polish(w);
    }
    using QProxyStyle::polish;
    int polishes = 0;
};

// Taking a QWidget lets the same helper read the menu bar and a menu, since both list their
// entries as actions. The mnemonic markers are removed so that the expected lists can hold plain
// words.
QStringList menuTitles(QWidget* menu)
{
    QStringList out;
    for (QAction* a : menu->actions())
        out << qarn::shelltest::withoutMnemonic(a->text());
    return out;
}

}  // namespace

// Slots that need a window build their own, but the application's style, style sheet and palette
// are shared and outlive a slot. A test that depends on one of these has to set it first.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function and each data row, so no stored setting carries
    // over from one row to the next.
    void init() { qarn::shelltest::clearSettings(); }

    void frameAtStart()
    {
        MainWindow w;
        // The spy connects after construction, so a scan announced inside the constructor would be
        // missed and the wait at the end would time out. That wait therefore also shows that the
        // scan was put off.
        QSignalSpy scans(Access::controller(w), &DeviceController::discoveryStarted);
        QCOMPARE(w.windowTitle(), QStringLiteral("QARN TDC"));
        QCOMPARE(w.size(), QSize(1220, 760));
        QCOMPARE(w.minimumSize(), QSize(900, 600));
        QCOMPARE(menuTitles(w.menuBar()), (QStringList{"File", "Device", "Experiments", "View"}));
        // Index 3 is the View menu. The title check above returns from the test on a mismatch, so
        // the index is valid here.
        QMenu* view = w.menuBar()->actions().at(3)->menu();
        QVERIFY(view);
        QCOMPARE(menuTitles(view), QStringList{"Theme"});
        // The window has not been shown, so isVisible() would be false for every child; the hidden
        // state is asked instead.
        QVERIFY(w.menuBar()->isHidden());
        QVERIFY(Access::mainToolBar(w)->isHidden());
        QCOMPARE(Access::mainToolBar(w)->objectName(), QStringLiteral("MainToolBar"));
        // QCOMPARE needs both sides to have the same type, hence the cast from the page's class to
        // QWidget*.
        QCOMPARE(Access::pageStack(w)->currentWidget(), static_cast<QWidget*>(Access::setupPage(w)));
        QCOMPARE(Access::pageStack(w)->widget(1), Access::workspace(w));
        QCOMPARE(Access::experimentTabs(w)->objectName(), QStringLiteral("ExperimentTabs"));

        const QStringList texts{"Cal upload: -", "Clock lock: -", "Clock out: -", "Acquisition: idle"};
        const QList<QLabel*> flags = Access::flags(w);
        for (int i = 0; i < flags.size(); ++i) {
            QCOMPARE(flags[i]->objectName(), QStringLiteral("StatusFlag"));
            QCOMPARE(flags[i]->text(), texts[i]);
            // The state is a dynamic property that the theme's style sheet selects on, as in
            // QLabel#StatusFlag[flagState="good"], so its exact spelling matters.
            QCOMPARE(flags[i]->property("flagState").toString(), QStringLiteral("muted"));
        }
        QCOMPARE(Access::detailLabel(w)->text(), QStringLiteral("idle"));
        QCOMPARE(Access::connectionLabel(w)->text(), QStringLiteral("Not connected"));
        QCOMPARE(Access::clockPollTimer(w)->interval(), 2000);
        // The interval is already set at construction, but with nothing connected the timer must
        // not run.
        QVERIFY(!Access::clockPollTimer(w)->isActive());
        for (QAction* a : Access::actions(w))
            QVERIFY2(!a->isEnabled(), qPrintable(a->text()));

        // The first scan waits for the event loop.
        QCOMPARE(scans.count(), 0);
        // QTRY_COMPARE runs the event loop while it waits, which lets the deferred scan start.
        QTRY_COMPARE(scans.count(), 1);
    }

    // The rows spell out the rule. Closing needs a source, either kind, with no capture or
    // calibration running; calibrate, clock, input and developer need an idle instrument. The
    // relay action needs only a source. A new experiment needs a source too and is barred by
    // calibration but not by capture.
    void actionStates_data()
    {
        QTest::addColumn<bool>("instrument");
        QTest::addColumn<bool>("relay");
        QTest::addColumn<bool>("capturing");
        QTest::addColumn<bool>("calibrating");
        // close, calibrate, clock, input, developer, relay, new experiment
        QTest::addColumn<QList<bool>>("enabled");
        QTest::newRow("nothing") << false << false << false << false
                                 << QList<bool>{false, false, false, false, false, false, false};
        QTest::newRow("relay source") << false << true << false << false
                                      << QList<bool>{true, false, false, false, false, true, true};
        QTest::newRow("relay source capturing") << false << true << true << false
                                                << QList<bool>{false, false, false, false, false, true, true};
        QTest::newRow("instrument idle") << true << false << false << false
                                         << QList<bool>{true, true, true, true, true, true, true};
        QTest::newRow("capturing") << true << false << true << false
                                   << QList<bool>{false, false, false, false, false, true, true};
        QTest::newRow("calibrating") << true << false << false << true
                                     << QList<bool>{false, false, false, false, false, true, false};
    }
    void actionStates()
    {
        QFETCH(bool, instrument);
        QFETCH(bool, relay);
        QFETCH(bool, capturing);
        QFETCH(bool, calibrating);
        QFETCH(QList<bool>, enabled);
        MainWindow w;
        DeviceController* c = Access::controller(w);
        // A device object without a handle stands for an open instrument.
        if (instrument)
            c->device = std::make_unique<qarn::timing::Device>();
        if (relay)
            c->relayEndpoint = RelayEndpoint{"127.0.0.1", 7355, 7356};
        // Storing the flags directly emits no signal, so the window is told to recompute its
        // actions by the explicit updateActionStates() call.
        c->capturing.store(capturing);
        c->calibrating.store(calibrating);
        w.updateActionStates();
        const QList<QAction*> actions = Access::actions(w);
        for (int i = 0; i < actions.size(); ++i)
            QVERIFY2(actions[i]->isEnabled() == enabled[i], qPrintable(actions[i]->text()));
        // The controller is put back to idle and without a source before the window is destroyed,
        // so that teardown does not meet the made-up state.
        c->capturing.store(false);
        c->calibrating.store(false);
        c->device.reset();
        c->relayEndpoint.reset();
    }

    void sourceTexts()
    {
        MainWindow w;
        DeviceController* c = Access::controller(w);
        QCOMPARE(w.signalModeText(), QStringLiteral("external"));
        // This is the text of the controller's initial format; 1 and 2 are set by hand below.
        QCOMPARE(w.currentStreamTransportText(), QStringLiteral("USB / Packed delta (16 bit / 8 ps)"));
        c->streamFormat = 1;
        QCOMPARE(w.currentStreamTransportText(), QStringLiteral("USB / Delta32"));
        c->streamFormat = 2;
        QCOMPARE(w.currentStreamTransportText(), QStringLiteral("USB / Raw64"));
        // The relay replaces only the transport part of the text. The format is still 2 from the
        // step before, so the result is "Network relay / Raw64".
        c->relayEndpoint = RelayEndpoint{"127.0.0.1", 7355, 7356};
        QCOMPARE(w.signalModeText(), QStringLiteral("network relay"));
        QCOMPARE(w.currentStreamTransportText(), QStringLiteral("Network relay / Raw64"));
        c->relayEndpoint.reset();
        QCOMPARE(w.internalRateHz(), 10000.0);
    }

    void flagRepolishedOnlyOnStateChange()
    {
        // An earlier test may have left a theme's sheet on the application. Qt wraps a widget's
        // style in its own style sheet style while one is set, which would stand between the label
        // and the counting style.
        qApp->setStyleSheet(QString());
        QLabel label;
        CountingStyle style;
        label.setStyle(&style);
        // The count is read after setStyle(), so any polish caused by installing the style drops
        // out and only differences are compared.
        const int before = style.polishes;
        // The label has no flagState yet, so "muted" counts as a change and costs one polish.
        setStatusFlag(&label, QStringLiteral("a"), QStringLiteral("muted"));
        QCOMPARE(style.polishes, before + 1);
        // Same state, new text: the text must change while the costly repolish is skipped.
        setStatusFlag(&label, QStringLiteral("b"), QStringLiteral("muted"));
        QCOMPARE(label.text(), QStringLiteral("b"));
        QCOMPARE(style.polishes, before + 1);
        setStatusFlag(&label, QStringLiteral("c"), QStringLiteral("good"));
        QCOMPARE(label.property("flagState").toString(), QStringLiteral("good"));
        QCOMPARE(style.polishes, before + 2);
        // A null label must be accepted; the check is that the call returns.
        setStatusFlag(nullptr, QStringLiteral("d"), QStringLiteral("bad"));
    }

    // The active experiment changes only when another experiment tab becomes current. Neither a
    // plain page nor an empty tab widget may clear it.
    void currentTabKeepsLastExperiment()
    {
        MainWindow w;
        DetachableTabWidget* tabs = Access::experimentTabs(w);
        auto* experiment = new StubTab(false);
        tabs->addTab(experiment, QStringLiteral("Stub 1"));
        tabs->addTab(new QWidget, QStringLiteral("plain"));
        tabs->setCurrentIndex(0);
        QCOMPARE(Access::activeExperiment(w).data(), experiment);
        tabs->setCurrentIndex(1);
        QCOMPARE(Access::activeExperiment(w).data(), experiment);
        // Deleting the plain page takes its tab away too, so the experiment is the last page left
        // and removing it leaves no current tab.
        delete tabs->widget(1);
        tabs->removeTab(0);  // the widget goes to -1
        QCOMPARE(tabs->currentIndex(), -1);
        QCOMPARE(Access::activeExperiment(w).data(), experiment);
        // Removing a tab does not delete its page, so the test does it.
        delete experiment;
    }

    void paletteNames_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("palette");
        QTest::addColumn<QString>("bg");
        QTest::newRow("qarn") << "qarn" << "Qarn" << "#060a16";
        QTest::newRow("Dark") << "Dark" << "Dark Modern" << "#1e1e1e";
        QTest::newRow("Bright") << "Bright" << "Bright" << "#f4f6f8";
        QTest::newRow("Classic") << "Classic" << "Classic" << "#ffffff";
        QTest::newRow("High contrast") << "High contrast" << "High contrast" << "#000000";
        QTest::newRow("palette name") << "Dark Modern" << "Qarn" << "#060a16";
        QTest::newRow("lower case") << "dark" << "Qarn" << "#060a16";
        QTest::newRow("blank around") << " Dark" << "Qarn" << "#060a16";
        QTest::newRow("empty") << "" << "Qarn" << "#060a16";
    }
    // The lookup goes by the exact theme name, not by the palette's own name: "Dark" gives the
    // palette called "Dark Modern", yet "Dark Modern" as a theme falls back to "Qarn". Case and
    // surrounding blanks count as well.
    void paletteNames()
    {
        QFETCH(QString, theme);
        QFETCH(QString, palette);
        QFETCH(QString, bg);
        const ThemePalette p = paletteFor(theme);
        QCOMPARE(p.name, palette);
        QCOMPARE(p.bg, bg);
    }

    void styleSheetsFilled()
    {
        // Six lower-case hex digits are required, so a short form such as #fff or a colour name
        // fails.
        const QRegularExpression colour(QStringLiteral("^#[0-9a-f]{6}$"));
        for (const QString& theme : themeNames()) {
            const ThemePalette p = paletteFor(theme);
            for (const QString* c : {&p.bg, &p.panel, &p.text, &p.muted, &p.border, &p.accent, &p.field, &p.sel,
                                     &p.tabBg, &p.tabSel, &p.btn, &p.btnHover, &p.btnText, &p.btnDisabledBg,
                                     &p.btnDisabledText})
                QVERIFY2(colour.match(*c).hasMatch(), qPrintable(theme + ": " + *c));
            const QString sheet = themeStyleSheet(p);
            // QString::arg leaves a placeholder without an argument in the text, so a remaining
            // percent sign means a colour was not filled in. It also means the sheet cannot use a
            // literal percent sign.
            QVERIFY2(!sheet.contains(QLatin1Char('%')), qPrintable(theme));
            QVERIFY(sheet.contains(QStringLiteral("QWidget { background:%1; color:%2;").arg(p.bg, p.text)));
            QVERIFY(sheet.contains(QStringLiteral("QPushButton, QToolButton { background:%1;").arg(p.btn)));
            QVERIFY(sheet.contains(QStringLiteral("QPushButton:hover, QToolButton:hover { background:%1; }")
                                       .arg(p.btnHover)));
            QVERIFY(sheet.contains(QStringLiteral("color:%1; }").arg(p.btnDisabledText)));
            // The coloured flag states do not follow the theme.
            QVERIFY(sheet.contains(QStringLiteral(
                "QLabel#StatusFlag[flagState=\"good\"] { background:#0f5a50; border-color:#18b9a5; color:#f5fffc; }")));
        }
    }

    void applyThemeEverywhere_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("checked");  // empty: no entry checked
        QTest::newRow("Dark") << "Dark" << "Dark";
        QTest::newRow("Bright") << "Bright" << "Bright";
        QTest::newRow("qarn") << "qarn" << "qarn";
        QTest::newRow("unknown") << "Dark Modern" << "";
        QTest::newRow("empty") << "" << "";
    }
    void applyThemeEverywhere()
    {
        QFETCH(QString, theme);
        QFETCH(QString, checked);
        MainWindow w;
        auto* withChart = new StubTab(true);
        // The values are set by hand so that a theme change which reset the font, line or pen
        // would show; only the colour scheme may change.
        withChart->chart->setPlotOptions(QStringLiteral("Default"), 13, 3.5, Qt::DashLine);
        DetachableTabWidget* tabs = Access::experimentTabs(w);
        tabs->addTab(withChart, QStringLiteral("Stub 1"));
        // A tab without a chart and a page that is no experiment must both be passed over when the
        // charts are restyled.
        tabs->addTab(new StubTab(false), QStringLiteral("Stub 2"));
        tabs->addTab(new QWidget, QStringLiteral("plain"));

        w.applyTheme(QStringLiteral("Classic"));  // a checked entry first
        w.applyTheme(theme);
        const ThemePalette p = paletteFor(theme);
        // The name is kept as given, even when it is unknown and the palette is the fallback.
        QCOMPARE(Access::themeName(w), theme);
        QCOMPARE(qApp->styleSheet(), themeStyleSheet(p));
        const QPalette app = QApplication::palette();
        QCOMPARE(app.color(QPalette::Active, QPalette::Window), QColor(p.bg));
        QCOMPARE(app.color(QPalette::Active, QPalette::Base), QColor(p.field));
        // Disabled controls get the disabled buttons' colours.
        QCOMPARE(app.color(QPalette::Disabled, QPalette::Base), QColor(p.btnDisabledBg));
        QCOMPARE(app.color(QPalette::Disabled, QPalette::Text), QColor(p.btnDisabledText));
        QCOMPARE(app.color(QPalette::Disabled, QPalette::ButtonText), QColor(p.btnDisabledText));
        // The inactive button colour is derived from the palette's, 25 percent brighter, rather
        // than stored in it.
        QCOMPARE(app.color(QPalette::Inactive, QPalette::Button), QColor(p.btn).lighter(125));
        QCOMPARE(app.color(QPalette::Active, QPalette::HighlightedText), QColor(p.text));
        QStringList checkedNow;
        for (QAction* a : Access::themeActions(w)->actions())
            if (a->isChecked())
                checkedNow << a->text();
        // For "Dark Modern" the list must be empty, which means that the Classic entry checked by
        // the first call has been unchecked again.
        QCOMPARE(checkedNow, checked.isEmpty() ? QStringList{} : QStringList{checked});
        // The chart gets the palette's name, not the theme's: for "Dark" that is "Dark Modern".
        QCOMPARE(withChart->chart->colorScheme(), p.name);
        QCOMPARE(withChart->chart->plotFontSize(), 13);
        QCOMPARE(withChart->chart->plotLineThickness(), 3.5);
        QCOMPARE(withChart->chart->plotPenStyle(), Qt::DashLine);
    }

    void themeMenuEntries()
    {
        MainWindow w;
        QStringList texts;
        for (QAction* a : Access::themeActions(w)->actions()) {
            texts << a->text();
            QVERIFY(a->isCheckable());
            QCOMPARE(a->data().toString(), a->text());
        }
        QCOMPARE(texts, themeNames());
        QCOMPARE(Access::themeActions(w)->checkedAction()->text(), QStringLiteral("qarn"));
        // Entry 1 is "Dark". trigger() takes the path of a user's click, so this also covers the
        // connection from the menu to the theme.
        Access::themeActions(w)->actions().at(1)->trigger();
        QCOMPARE(Access::themeName(w), QStringLiteral("Dark"));
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(QStringLiteral("#1e1e1e")));
    }

    void styledComboPaintsKeepMemoryLevel()
    {
        // Under the theme's style sheet each paint of a combo box hands the
        // style a palette copy of its own (about 2 KB of cached pixmap per
        // paint under Fusion alone): a window whose tabs are switched for
        // hours must not keep one for every paint.
        QApplication::setStyle(programStyle());
        MainWindow w;
        w.applyTheme(QStringLiteral("qarn"));
        QWidget window;
        auto* combo = new QComboBox(&window);
        combo->addItems({QStringLiteral("Tag gates"), QStringLiteral("Hardware counters")});
        window.resize(240, 60);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto paint = [&](int times) {
            // repaint() paints at once, whereas update() calls would be merged into one paint, so
            // the loop count is the number of paints.
            for (int i = 0; i < times; ++i)
                combo->repaint();
        };
        // The first paints fill caches that are kept for good; they must be over before the level
        // is read.
        paint(50);
        const std::size_t before = heapInUse();
        paint(2000);  // some 4 MB of pixmaps when each paint files one
        const std::size_t after = heapInUse();
        // The limit of 65536 bytes over 2000 paints is about 33 bytes each, far below one pixmap
        // per paint but with room for stray allocations. Adding to before, rather than
        // subtracting, keeps a shrinking heap from wrapping the unsigned values.
        QVERIFY2(after < before + 64 * 1024, qPrintable(QStringLiteral("grew by %1 bytes").arg(after - before)));
        // Drawn as Fusion draws it.
        const QImage ours = combo->grab().toImage();
        // Changing the style swaps the base under the sheet, so the theme is applied again before
        // the two pictures are compared.
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        w.applyTheme(QStringLiteral("qarn"));
        QCOMPARE(combo->grab().toImage(), ours);
    }

    // The bar draws a temporary message only in the room its permanent
    // widgets leave: the message's pixels must appear on screen, as wide as
    // its text, with the identity and the flags still shown.
    void statusMessagesAreDrawn()
    {
        MainWindow w;
        // The bar needs its real layout, because the room left for a message depends on the widths
        // of the widgets beside it.
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Access::connectionLabel(w)->setText(QStringLiteral("QARN-TDC-FT1"));
        QStatusBar* bar = w.statusBar();
        const QImage before = bar->grab().toImage();
        const QString message = QStringLiteral("Saved configuration to /home/user/config.json");
        bar->showMessage(message, 4000);
        const QImage after = bar->grab().toImage();
        QCOMPARE(after.size(), before.size());
        // The bounds start crossed. If no pixel changes, an image 1000 px wide gives -1 - 1000 + 1
        // = -1000, which fails the width check below.
        int left = after.width();
        int right = -1;
        for (int y = 0; y < after.height(); ++y)
            for (int x = 0; x < after.width(); ++x)
                if (after.pixel(x, y) != before.pixel(x, y)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        const int textWidth = bar->fontMetrics().horizontalAdvance(message);
        // A tenth is allowed for because the advance width includes blank space at the ends that
        // changes no pixel.
        QVERIFY2(right - left + 1 >= textWidth * 9 / 10,
                 qPrintable(QString("drawn over %1 px of %2").arg(right - left + 1).arg(textWidth)));
        QVERIFY(Access::connectionLabel(w)->isVisible());
        for (QLabel* flag : Access::flags(w))
            QVERIFY(flag->isVisible());
    }

    void grabShowsThemeBackground()
    {
        MainWindow w;
        for (const QString& theme : themeNames()) {
            w.applyTheme(theme);
            // The window has no children, so its centre pixel, (32, 20) at a device pixel ratio of
            // 1, is pure background. It is a window apart from the main one, which shows that the
            // theme reaches the whole application.
            QWidget window;
            window.resize(64, 40);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            const QImage image = window.grab().toImage();
            QCOMPARE(image.pixelColor(image.width() / 2, image.height() / 2), QColor(paletteFor(theme).bg));
        }
    }
};

QARN_SHELL_TEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
