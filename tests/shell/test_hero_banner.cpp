// The animated banner: its timer lives only while it is shown, the phase
// advances per tick of that timer alone, and the painting puts the border
// and the dots where a user sees them.
#include <QAbstractEventDispatcher>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QTimerEvent>
#include <QtTest>

#include <cmath>

#include "HeroBanner.hpp"
#include "shell/shell_fixture.hpp"

using qarn::zandrel::gui::HeroBanner;

namespace {

// Opens the banner's animation state to the test.
class ProbeBanner : public HeroBanner {
public:
    ProbeBanner() : HeroBanner(QStringLiteral("T"), QStringLiteral("s"), nullptr) {}
    int timerId() const { return animationTimerId; }
    double phase() const { return animationPhase; }
    void tick(int id) {
        QTimerEvent event(id);
        timerEvent(&event);
    }
};

QList<QAbstractEventDispatcher::TimerInfo> timersOf(QObject* object) {
    return QAbstractEventDispatcher::instance()->registeredTimers(object);
}

QColor mix(const QColor& under, const QColor& over, double alpha) {
    return QColor::fromRgbF(under.redF() * (1 - alpha) + over.redF() * alpha,
                            under.greenF() * (1 - alpha) + over.greenF() * alpha,
                            under.blueF() * (1 - alpha) + over.blueF() * alpha);
}

// The background gradient's colour at (x, y) of a w x h banner.
QColor backgroundAt(double x, double y, double w, double h) {
    const double t = (x * w + y * h) / (w * w + h * h);
    const QColor a(QStringLiteral("#060a16")), b(QStringLiteral("#0b1020")), c(QStringLiteral("#0d1430"));
    return t <= 0.58 ? mix(a, b, t / 0.58) : mix(b, c, (t - 0.58) / 0.42);
}

bool near(const QColor& actual, const QColor& expected, int tolerance) {
    return qAbs(actual.red() - expected.red()) <= tolerance && qAbs(actual.green() - expected.green()) <= tolerance &&
           qAbs(actual.blue() - expected.blue()) <= tolerance;
}

QByteArray describe(const QColor& actual, const QColor& expected) {
    return QStringLiteral("got %1, expected about %2").arg(actual.name(), expected.name()).toUtf8();
}

}  // namespace

class TestHeroBanner : public QObject {
    Q_OBJECT

private slots:
    void timerOnlyWhileShown() {
        ProbeBanner banner;
        QCOMPARE(banner.timerId(), 0);
        QVERIFY(timersOf(&banner).isEmpty());

        banner.show();
        const auto shown = timersOf(&banner);
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown[0].timerId, banner.timerId());
        QCOMPARE(shown[0].interval, 33);
        QCOMPARE(shown[0].timerType, Qt::CoarseTimer);

        banner.hide();
        QCOMPARE(banner.timerId(), 0);
        QVERIFY(timersOf(&banner).isEmpty());

        banner.show();
        QCOMPARE(timersOf(&banner).size(), 1);
        // Showing again while shown (a parent shown twice) adds none.
        QShowEvent again;
        QCoreApplication::sendEvent(&banner, &again);
        QCOMPARE(timersOf(&banner).size(), 1);
    }

    void phaseAdvancesPerTick_data() {
        QTest::addColumn<int>("ticks");
        QTest::addColumn<double>("expected");
        QTest::newRow("one") << 1 << 0.016;
        QTest::newRow("62 ticks") << 62 << 0.992;
        QTest::newRow("63 ticks wrap") << 63 << 0.008;
        QTest::newRow("125 ticks, two cycles") << 125 << 0.0;
    }
    void phaseAdvancesPerTick() {
        QFETCH(int, ticks);
        QFETCH(double, expected);
        ProbeBanner banner;
        banner.show();
        const int id = banner.timerId();
        QVERIFY(id != 0);
        for (int i = 0; i < ticks; ++i) banner.tick(id);
        const double distance = std::fmod(std::abs(banner.phase() - expected), 1.0);
        QVERIFY2(std::min(distance, 1.0 - distance) < 1e-9, qPrintable(QString::number(banner.phase(), 'g', 17)));
        QVERIFY(banner.phase() >= 0.0 && banner.phase() < 1.0);
    }

    void foreignTimerChangesNothing() {
        ProbeBanner banner;
        banner.show();
        banner.tick(banner.timerId());
        banner.tick(banner.timerId() + 1000);
        QCOMPARE(banner.phase(), 0.016);
        // Hidden, even an event with the old id is not the banner's any more.
        const int old = banner.timerId();
        banner.hide();
        banner.tick(old);
        QCOMPARE(banner.phase(), 0.016);
    }

    void labels() {
        HeroBanner banner(QStringLiteral("qarn.timing"), QStringLiteral("Subtitle"), nullptr);
        auto* title = banner.findChild<QLabel*>(QStringLiteral("HeroTitle"));
        auto* subtitle = banner.findChild<QLabel*>(QStringLiteral("HeroSubtitle"));
        QVERIFY(title && subtitle);
        QCOMPARE(title->text(), QStringLiteral("qarn.timing"));
        QCOMPARE(subtitle->text(), QStringLiteral("Subtitle"));
        QCOMPARE(title->font().pointSize(), 30);
        QCOMPARE(title->font().weight(), QFont::Bold);
        QCOMPARE(title->alignment(), Qt::AlignCenter);
        QCOMPARE(subtitle->alignment(), Qt::AlignCenter);
        QCOMPARE(banner.minimumHeight(), 170);
    }

    // At phase 0: the left and top edges are tinted towards the border's teal
    // (the 1 px pen lies half outside), and dot 1's centre shows its colour
    // over the gradient at 0.14 (glow) and then 0.55 (dot).
    void paintingAtPhaseZero() {
        ProbeBanner banner;
        banner.resize(600, 200);
        const QImage image = banner.grab().toImage();
        QCOMPARE(image.size() / image.devicePixelRatio(), QSize(600, 200));
        const QColor teal(QStringLiteral("#12b8a6"));

        for (const QPoint p : {QPoint(0, 150), QPoint(300, 0), QPoint(0, 5), QPoint(590, 0)}) {
            const QColor actual = image.pixelColor(p);
            const QColor expected = mix(backgroundAt(p.x() + 0.5, p.y() + 0.5, 600, 200), teal, 0.5);
            QVERIFY2(near(actual, expected, 24), describe(actual, expected).constData());
            QVERIFY(actual.green() > 60);  // plainly teal, not the dark background
        }

        const QPointF centre(600 * 0.14, 200 * 0.30);
        const QColor actual = image.pixelColor(centre.toPoint());
        const QColor expected = mix(mix(backgroundAt(centre.x(), centre.y(), 600, 200), teal, 0.14), teal, 0.55);
        QVERIFY2(near(actual, expected, 8), describe(actual, expected).constData());

        // Outside every dot and away from the wave: the gradient alone.
        const QPoint plain(420, 20);
        const QColor bg = image.pixelColor(plain);
        QVERIFY2(near(bg, backgroundAt(420.5, 20.5, 600, 200), 4),
                 describe(bg, backgroundAt(420.5, 20.5, 600, 200)).constData());
    }

    void narrowBannerStillPaints() {
        QWidget holder;
        holder.resize(100, 200);
        auto* banner = new ProbeBanner;
        banner->setParent(&holder);
        banner->setGeometry(0, 0, 10, 200);
        QCOMPARE(banner->width(), 10);
        const QImage image = banner->grab().toImage();
        QCOMPARE(image.width() / image.devicePixelRatio(), 10.0);
        // The border's teal on the left edge and dots 1 and 4 over the
        // middle column.
        QVERIFY(image.pixelColor(0, 100).green() > 60);
        const QColor middle = image.pixelColor(5, 60);
        QVERIFY2(!near(middle, backgroundAt(5.5, 60.5, 10, 200), 10),
                 describe(middle, backgroundAt(5.5, 60.5, 10, 200)).constData());
    }
};

QARN_SHELL_TEST_MAIN(TestHeroBanner)
#include "test_hero_banner.moc"
