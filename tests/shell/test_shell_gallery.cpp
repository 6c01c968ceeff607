// A gallery of the shell's widgets in real windows on the test's own Xvfb
// display. Each case saves a screenshot into QARN_SHELL_GALLERY_DIR and
// checks what a user looking at it would check: the named unit selected,
// the banner's title centred and its dots drawn, the "+" button beside the
// last tab, the floating dock pane at its opening size.
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDockWidget>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QScreen>
#include <QTabBar>
#include <QToolButton>
#include <QtTest>

#include "DetachableTabWidget.hpp"
#include "HeroBanner.hpp"
#include "SetupPage.hpp"
#include "shell/shell_fixture.hpp"

using namespace qarn::zandrel::gui;

namespace {

// The theme comes with the main window; until then the gallery colours the
// banner's texts as the default theme does, so the screenshots read.
const char* const kGalleryStyle =
    "QLabel#HeroTitle { color:#12b8a6; } QLabel#HeroSubtitle { color:#b5bfdc; }";

// Path of a screenshot in the gallery directory, which falls back to shell_gallery under the
// working directory when the variable is unset or empty. The directory is made on every call, as
// mkpath also succeeds when it exists; if it cannot be made, the failure shows later as save()
// returning false.
QString galleryPath(const QString& name) {
    QString dir = qEnvironmentVariable("QARN_SHELL_GALLERY_DIR");
    if (dir.isEmpty()) dir = QDir::currentPath() + QStringLiteral("/shell_gallery");
    QDir().mkpath(dir);
    return dir + QLatin1Char('/') + name;
}

// The image format follows from the suffix of the name. The result has to be checked by the
// caller, which is why every call sits in a QVERIFY.
bool save(const QImage& image, const QString& name) {
    const QString path = galleryPath(name);
    const bool ok = image.save(path);
    if (ok) qInfo("screenshot: %s", qPrintable(path));
    return ok;
}

// Sum of the three channel differences, from 0 to 765, with alpha ignored. From #0b1020 to #12b8a6
// it is 7 + 168 + 134 = 309.
int colourDistance(const QColor& a, const QColor& b) {
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// Horizontal centre of the pixels of `rect` close to `colour`; -1 if none.
double inkCentreX(const QImage& image, const QRect& rect, const QColor& colour) {
    // Only the outermost matching columns count, so a stray pixel of a similar colour inside the
    // rectangle shifts the result.
    int left = -1, right = -1;
    for (int x = rect.left(); x <= rect.right(); ++x)
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            if (colourDistance(image.pixelColor(x, y), colour) < 60) {
                if (left < 0) left = x;
                right = x;
                // One match settles the column; the rest of its pixels cannot change left or
                // right.
                break;
            }
    // The + 1 takes in the full width of the last column: ink in columns 400 to 499 is centred at
    // 450.0.
    return left < 0 ? -1.0 : (left + right + 1) / 2.0;
}

}  // namespace

// QtTest runs initTestCase() once, then init() before each case, so no case sees settings stored
// by the one before.
class TestShellGallery : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"),
                 qPrintable(QGuiApplication::platformName()));
        qApp->setStyleSheet(QString::fromLatin1(kGalleryStyle));
    }
    void init() { qarn::shelltest::clearSettings(); }

    void setupPage() {
        QSettings settings;
        // Stored before the page exists, so they are there whenever it reads them. The port is
        // that of the third device below, and the name's key is that device's serial number with
        // underscores for hyphens.
        settings.setValue("setup/lastDevicePort", "ftdi://QT5B21");
        settings.setValue("setup/deviceNames/QT_2024_0042", "Optics bench");
        settings.sync();

        SetupPage page(nullptr);
        page.resize(960, 720);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.setDevices({{"ftdi://QT4A17", "QT-2024-0017", "USB FIFO QT4A17 (rev 3)"},
                         {"/dev/ttyUSB0", "", "Serial unit /dev/ttyUSB0"},
                         {"ftdi://QT5B21", "QT-2024-0042", "USB FIFO QT5B21 (rev 3)"}},
                        QStringLiteral("Found 2 USB FIFO instruments and 1 serial instrument."));
        QCoreApplication::processEvents();
        auto* combo = page.findChild<QComboBox*>();
        // The remembered port wins over the first place in the list, and the stored name comes
        // before the description.
        QCOMPARE(combo->currentText(), QStringLiteral("Optics bench  (USB FIFO QT5B21 (rev 3))"));
        // Three devices go in but two entries are expected: one of them is not offered in this
        // box.
        QCOMPARE(combo->count(), 2);
        QVERIFY(combo->isVisible() && combo->isEnabled());
        const QImage devices = page.grab().toImage();
        QVERIFY(save(devices, QStringLiteral("setup_page_devices.png")));

        page.setScanning();
        QCoreApplication::processEvents();
        // The same combo box is looked at again, so setScanning() has to reuse it rather than
        // build a new one.
        QCOMPARE(combo->currentText(), QStringLiteral("Scanning..."));
        QVERIFY(!combo->isEnabled());
        QVERIFY(save(page.grab().toImage(), QStringLiteral("setup_page_scanning.png")));
    }

    void heroBanner() {
        HeroBanner banner(QStringLiteral("qarn.timing"),
                          QStringLiteral("Counting, coincidences, and live time-tag correlation - Version 0.3.0"),
                          nullptr);
        banner.resize(900, 220);
        banner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&banner));
        QTest::qWait(100);  // a few frames of the animation
        const QImage image = banner.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QVERIFY(save(image, QStringLiteral("hero_banner.png")));
        // Also makes one image pixel equal one widget pixel, which the coordinates below rely on.
        QCOMPARE(image.size(), QSize(900, 220));

        for (const char* name : {"HeroTitle", "HeroSubtitle"}) {
            auto* label = banner.findChild<QLabel*>(QString::fromLatin1(name));
            // These colours repeat kGalleryStyle; change both together, or no ink is found.
            const QColor ink(QLatin1String(qstrcmp(name, "HeroTitle") == 0 ? "#12b8a6" : "#b5bfdc"));
            const double centre = inkCentreX(image, label->geometry(), ink);
            // 450 is half the banner's width. A label without ink gives -1, which is 451 away and
            // fails here too.
            QVERIFY2(qAbs(centre - 450.0) <= 4.0, qPrintable(QStringLiteral("%1 ink centred at %2").arg(name).arg(centre)));
        }

        // Each dot's centre (its vertical swing is 6 px, its radius at least
        // 11 px) leans towards the dot's colour from the dark background.
        const struct {
            double fx, fy;
            const char* colour;
        } dots[] = {{0.14, 0.30, "#12b8a6"}, {0.78, 0.26, "#37f4b5"}, {0.84, 0.72, "#60a5fa"}, {0.20, 0.74, "#b5bfdc"}};
        const QColor background(QStringLiteral("#0b1020"));
        for (const auto& dot : dots) {
            const QColor colour(QLatin1String(dot.colour));
            const QColor seen = image.pixelColor(int(900 * dot.fx), int(220 * dot.fy));
            // The pixel must be less than half as far from the dot's colour as the bare background
            // is: for #12b8a6 that distance is 309, so the limit is 154.
            QVERIFY2(colourDistance(seen, colour) < colourDistance(background, colour) / 2,
                     qPrintable(QStringLiteral("dot %1: %2").arg(dot.colour, seen.name())));
        }
    }

    void tabsAndDock() {
        QMainWindow window;
        auto* tabs = new DetachableTabWidget(&window);
        tabs->setObjectName(QStringLiteral("ExperimentTabs"));
        tabs->setTabsClosable(true);
        window.setCentralWidget(tabs);
        for (const char* name : {"Counter", "Coincidence", "Correlation"}) {
            auto* page = new QLabel(QStringLiteral("%1 page").arg(QLatin1String(name)));
            page->setAlignment(Qt::AlignCenter);
            tabs->addTab(page, QString::fromLatin1(name));
        }
        window.resize(1100, 760);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCoreApplication::processEvents();

        QToolButton* add = nullptr;
        // Picked by its text, since a QTabBar has tool buttons of its own for scrolling.
        for (QToolButton* b : tabs->findChildren<QToolButton*>())
            if (b->text() == QLatin1String("+")) add = b;
        QVERIFY(add && add->isVisible());
        // tabRect() is in the tab bar's coordinates; the shift brings it into those of the tab
        // widget, to compare with the button's position.
        const QRect last = tabs->tabBar()->tabRect(2).translated(tabs->tabBar()->pos());
        // right() is the last pixel inside the tab, so + 6 leaves a gap of five: a tab ending at
        // 299 puts the button at 305.
        QCOMPARE(add->x(), last.right() + 6);
        QVERIFY(add->geometry().bottom() <= last.bottom() + 1 && add->geometry().top() >= last.top() - 1);
        QVERIFY(save(window.grab().toImage(), QStringLiteral("tab_widget.png")));

        // Double-clicking the middle tab moves its page into a floating dock. This comes after the
        // checks on tab 2, as only two tabs remain afterwards.
        QTest::mouseDClick(tabs->tabBar(), Qt::LeftButton, Qt::NoModifier, tabs->tabBar()->tabRect(1).center());
        auto* dock = window.findChild<QDockWidget*>(QStringLiteral("ExperimentDock"));
        QVERIFY(dock);
        // A floating dock is a top-level window with its own exposure, so the wait for the main
        // window does not cover it.
        QVERIFY(QTest::qWaitForWindowExposed(dock));
        QCoreApplication::processEvents();
        QVERIFY(dock->isFloating());
        QVERIFY(dock->isWindow());
        QCOMPARE(dock->windowTitle(), QStringLiteral("Coincidence"));
        QCOMPARE(dock->size(), QSize(760, 540));
        QCOMPARE(tabs->count(), 2);
        QVERIFY(save(dock->grab().toImage(), QStringLiteral("floating_dock.png")));
        // Window 0 is the whole screen, so this picture shows the dock as displayed over the main
        // window, while grab() renders only the widget itself.
        QVERIFY(save(dock->screen()->grabWindow(0).toImage(), QStringLiteral("floating_dock_screen.png")));
    }
};

QARN_SHELL_TEST_MAIN(TestShellGallery)
#include "test_shell_gallery.moc"
