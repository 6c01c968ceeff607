// The real program under Xvfb, started without a port: a screenshot of the
// screen (ImageMagick's import) shows its window on the start page, with
// the banner's teal frame where the banner is and no menu bar above it.
// The screenshot is kept in QARN_SHELL_PROGRAM_SHOT.

#include "shell_fixture.hpp"

#include <QColor>
#include <QImage>
#include <QProcess>
#include <QRect>

namespace {

bool near(const QColor& a, const QColor& b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// The bounding box of everything that is not the root window's black.
QRect windowArea(const QImage& shot)
{
    QRect box;
    for (int y = 0; y < shot.height(); y += 2)
        for (int x = 0; x < shot.width(); x += 2)
            if (shot.pixelColor(x, y) != QColor(Qt::black))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The fraction of pixels of row y, from x0 to x1, that are teal: the
// banner frame (#12b8a6, drawn at half a pixel, so blended with the page).
double tealShare(const QImage& shot, int y, int x0, int x1)
{
    int teal = 0;
    for (int x = x0; x < x1; ++x) {
        const QColor c = shot.pixelColor(x, y);
        if (c.green() > 45 && c.green() > c.red() + 25 && c.blue() > c.red() + 20)
            ++teal;
    }
    return double(teal) / (x1 - x0);
}

}  // namespace

class TestProgramXvfb : public QObject {
    Q_OBJECT

private slots:
    void startPageWithoutMenus()
    {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), "needs a real X display");
        const QString shotPath = qEnvironmentVariable("QARN_SHELL_PROGRAM_SHOT");
        QVERIFY(!shotPath.isEmpty());

        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(QStringLiteral(QARN_PROGRAM_PATH), {});
        QVERIFY(program.waitForStarted());

        const QColor page(QStringLiteral("#060a16"));
        QImage shot;
        QRect window;
        bool found = false;
        for (int attempt = 0; attempt < 40 && !found; ++attempt) {
            QTest::qWait(500);
            QCOMPARE(program.state(), QProcess::Running);
            QProcess import;
            import.start(QStringLiteral("import"), {"-window", "root", shotPath});
            QVERIFY2(import.waitForFinished(20000) && import.exitCode() == 0, "import -window root failed");
            QVERIFY(shot.load(shotPath));
            window = windowArea(shot);
            // Shown, painted and laid out: the page colour at the top left
            // and the banner frame 36 px below it.
            found = window.width() >= 1000 && near(shot.pixelColor(window.topLeft() + QPoint(5, 5)), page, 2) &&
                    tealShare(shot, window.top() + 36, window.left() + 60, window.left() + 1100) > 0.9;
        }
        program.kill();
        program.waitForFinished();
        QVERIFY2(found, qPrintable(QStringLiteral("no start page in %1 (window %2,%3 %4x%5)")
                                       .arg(shotPath)
                                       .arg(window.x())
                                       .arg(window.y())
                                       .arg(window.width())
                                       .arg(window.height())));
        // No menu bar: the rows above the banner are the page colour alone.
        for (int y = window.top(); y < window.top() + 30; y += 3)
            for (int x = window.left(); x < window.left() + 1200; x += 7)
                QVERIFY2(near(shot.pixelColor(x, y), page, 2), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        // Inside the banner: its own gradient and dots, not the page.
        int differing = 0;
        for (int x = window.left() + 60; x < window.left() + 1100; x += 4)
            differing += !near(shot.pixelColor(x, window.top() + 90), page, 2);
        QVERIFY(differing > 100);
    }
};

QARN_SHELL_TEST_MAIN(TestProgramXvfb)
#include "test_program_xvfb.moc"
