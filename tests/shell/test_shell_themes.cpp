// Every theme as a user sees it, offscreen with the program's style: the
// checks read the rendered pixels, never the style sheet's text. Graphics a
// user must find (tool-bar glyphs, check boxes) stand out of their ground
// by at least 3:1, the accessibility guidelines' ratio for graphics;
// disabled controls are plainly dimmer than enabled ones; the banner's
// title is large; the "+" of the tab bar is whole; and the first four
// colours of every chart scheme are told apart (CIEDE2000 at least 20).
// The six kinds of tab are saved in every theme under the test's binary
// folder (<build>/tests/themes_gallery), one picture per theme, for people
// to look at.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>
#include <numbers>

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "Themes.hpp"
#include "shell/main_window_access.hpp"
#include "shell/pixel_measures.hpp"
#include "shell/themed_window.hpp"
#include "shell/shell_fixture.hpp"

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;
using namespace qarn::shelltest::pixels;

namespace {

using qarn::shelltest::describe;

// The theme checks' window, a little smaller than the default.
struct ThemedWindow : qarn::shelltest::ThemedWindow {
    explicit ThemedWindow(const QString& theme, const QStringList& kinds = {})
        : qarn::shelltest::ThemedWindow(theme, kinds, QSize(1120, 720))
    {
    }
};

}  // namespace

// The theme tests share one pattern: a _data slot makes a row per theme, the test builds a window
// in that theme, takes a picture, finds the ground colour of an area and measures how far the ink
// in it stands out. Limits are mostly ratios between two such measurements, so a theme may choose
// its own colours.
class TestShellThemes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The program's own style, as main() sets it.
        QApplication::setStyle(programStyle());
    }
    // Runs before each data row, so settings stored under one theme cannot reach the next.
    void init() { qarn::shelltest::clearSettings(); }

    // The measure the checks below use, on the guidelines' own figures.
    void contrastRatioMeasure_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<double>("ratio");
        // Relative luminance is 1 for white and 0 for black, and 0.05 is added to both: 1.05 /
        // 0.05 = 21.
        QTest::newRow("black on white") << "#000000" << "#ffffff" << 21.0;
        QTest::newRow("order free") << "#ffffff" << "#000000" << 21.0;
        QTest::newRow("same") << "#5d6680" << "#5d6680" << 1.0;
        QTest::newRow("grey 77 on white") << "#777777" << "#ffffff" << 4.48;
        // The exact value is about 2.995, which the tolerance of 0.02 lets pass as 3.0. This grey
        // sits right at the limit used for graphics below.
        QTest::newRow("grey 59 on white") << "#959595" << "#ffffff" << 3.0;
        // Weighs the channels: red alone has luminance 0.2126, so (0.2126 + 0.05) / 0.05 = 5.25.
        QTest::newRow("pure red on black") << "#ff0000" << "#000000" << 5.25;
    }
    void contrastRatioMeasure()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(double, ratio);
        const double got = contrastRatio(QColor(a), QColor(b));
        QVERIFY2(std::abs(got - ratio) < 0.02, qPrintable(QString::number(got)));
    }

    void toolbarGlyphs_data() { themes(); }
    // Every icon of an experiment tab's tool bar, enabled and then disabled.
    void toolbarGlyphs()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme, {QStringLiteral("Correlation")});
        QVERIFY(w.exposed);
        auto* bar = w.window.currentExperiment()->findChild<QToolBar*>(QStringLiteral("MeasurementToolBar"));
        QVERIFY(bar);
        QList<QAction*> iconActions;
        // Separators have no icon and labelled actions have text; both are left out. The count
        // below is fixed, so adding or removing an icon action means changing it, and a filter
        // that finds nothing cannot pass.
        for (QAction* a : bar->actions())
            if (!a->icon().isNull() && a->text().isEmpty())
                iconActions << a;
        QCOMPARE(iconActions.size(), 9);

        // Sets all the actions to one state, lets the bar repaint, then measures them from a
        // single picture. The results keep the order of iconActions, which lets the loop below
        // compare the two lists by index.
        const auto measure = [&](bool enabled) {
            for (QAction* a : iconActions)
                a->setEnabled(enabled);
            QCoreApplication::processEvents();
            const QImage image = shot(bar);
            QList<double> contrasts;
            for (QAction* a : iconActions) {
                const QRect button = bar->widgetForAction(a)->geometry();
                // The ground is taken per button and 2 px inside it, so that a button's frame does
                // not count as its ground.
                const QColor ground = groundOf(image, button.adjusted(2, 2, -2, -2));
                // For a 28 x 28 button at the origin the centre is (13, 13), so this square covers
                // pixels 5 to 22 both ways: the middle of the button without its edges.
                const QRect icon(button.center() - QPoint(8, 8), QSize(18, 18));
                contrasts << inkContrast(image, icon, ground);
            }
            return contrasts;
        };
        const QList<double> enabled = measure(true);
        const QList<double> disabled = measure(false);
        for (int i = 0; i < iconActions.size(); ++i) {
            const QString what = iconActions[i]->toolTip().section(QLatin1Char(' '), 0, 1);
            QVERIFY2(enabled[i] >= 3.0, describe(theme, what + QStringLiteral(" enabled"), enabled[i]));
            // Dimmed, yet still there to be found.
            QVERIFY2(disabled[i] <= 0.6 * enabled[i] && disabled[i] >= 1.5,
                     describe(theme, what + QStringLiteral(" disabled"), disabled[i]));
        }
    }

    void checkBoxes_data() { themes(); }
    void checkBoxes()
    {
        QFETCH(QString, theme);
        // Not measured itself: it brings the theme into force for the separate host window below.
        ThemedWindow w(theme);
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* unchecked = new QCheckBox(QStringLiteral("Don't ask again"), &host);
        auto* checked = new QCheckBox(QStringLiteral("Show peak fit"), &host);
        checked->setChecked(true);
        auto* disabled = new QCheckBox(QStringLiteral("Enable coincidence traces"), &host);
        disabled->setEnabled(false);
        for (QCheckBox* box : {unchecked, checked, disabled})
            layout->addWidget(box);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QImage image = shot(&host);
        const QColor ground = groundOf(image, image.rect());
        const auto boxContrast = [&](QCheckBox* box) {
            QStyleOptionButton option;
            option.initFrom(box);
            // The style gives the indicator in the check box's own coordinates, while the picture
            // is of the host, hence the shift by the box's position. The label lies outside this
            // rectangle, so its text cannot lift the contrast of a faint box.
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box).translated(box->pos());
            return inkContrast(image, indicator, ground);
        };
        const double plain = boxContrast(unchecked);
        QVERIFY2(plain >= 3.0, describe(theme, QStringLiteral("unchecked"), plain));
        QVERIFY2(boxContrast(checked) >= 3.0, describe(theme, QStringLiteral("checked"), boxContrast(checked)));
        const double dim = boxContrast(disabled);
        // A plain box at 4.0 allows 1.5 to 3.0 for the disabled one. The upper limit is looser
        // than the 0.6 used for glyphs and text.
        QVERIFY2(dim <= 0.75 * plain && dim >= 1.5, describe(theme, QStringLiteral("disabled"), dim));
    }

    void disabledControlsDimmed_data() { themes(); }
    // The text of a field, a list box, the setup page's Connect button and a
    // menu entry: a disabled one has at most 60 % of the enabled one's
    // contrast against its own ground.
    void disabledControlsDimmed()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme);
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* edit = new QLineEdit(QStringLiteral("1200 ps"), &host);
        auto* combo = new QComboBox(&host);
        combo->addItem(QStringLiteral("Tag gates"));
        auto* connect = new QPushButton(QStringLiteral("Connect"), &host);
        connect->setObjectName(QStringLiteral("PrimaryButton"));
        layout->addWidget(edit);
        layout->addWidget(combo);
        layout->addWidget(connect);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        // The part of a control that holds its text. For the list box that is the style's edit
        // field, which leaves out the arrow; for the others, the widget less 4 px on each side to
        // keep the border out.
        const auto textArea = [&](QWidget* widget) -> QRect {
            if (widget == combo) {
                QStyleOptionComboBox option;
                option.initFrom(combo);
                option.editable = false;
                return combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField,
                                                      combo);
            }
            return widget->rect().adjusted(4, 4, -4, -4);
        };
        // The ground is measured anew for each state, because a disabled control may change its
        // background as well as its text.
        const auto contrastOf = [&](QWidget* widget, bool enabled) {
            widget->setEnabled(enabled);
            QCoreApplication::processEvents();
            const QImage image = shot(widget);
            const QRect area = textArea(widget);
            return inkContrast(image, area, groundOf(image, area));
        };
        for (QWidget* widget : std::initializer_list<QWidget*>{edit, combo, connect}) {
            const QString what = QString::fromLatin1(widget->metaObject()->className());
            const double on = contrastOf(widget, true);
            const double off = contrastOf(widget, false);
            // Relative to the same control: text at 8.0 when enabled may reach 4.8 at most when
            // disabled. The message gives the share, here the quotient of the two, and not a
            // contrast.
            QVERIFY2(off <= 0.6 * on, describe(theme, what, off / on));
            QVERIFY2(off >= 1.5, describe(theme, what + QStringLiteral(" disabled"), off));
        }

        QMenu menu;
        QAction* open = menu.addAction(QStringLiteral("Close device"));
        QAction* calibrate = menu.addAction(QStringLiteral("Calibrate..."));
        calibrate->setEnabled(false);
        // The menu is never popped up, so it is sized here, before its picture is taken and its
        // entries' rectangles are read.
        menu.adjustSize();
        const QImage image = shot(&menu);
        const auto entry = [&](QAction* a) {
            const QRect area = menu.actionGeometry(a).adjusted(2, 1, -2, -1);
            return inkContrast(image, area, groundOf(image, area));
        };
        QVERIFY2(entry(calibrate) <= 0.6 * entry(open), describe(theme, QStringLiteral("menu"), entry(calibrate)));
    }

    void bannerTitleLarge_data() { themes(); }
    void bannerTitleLarge()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme);
        auto* title = w.window.findChild<QLabel*>(QStringLiteral("HeroTitle"));
        auto* subtitle = w.window.findChild<QLabel*>(QStringLiteral("HeroSubtitle"));
        QVERIFY(title && subtitle && title->isVisible());
        const int big = glyphHeight(title);
        const int small = glyphHeight(subtitle);
        // Compares heights as drawn, not font sizes: a subtitle 9 px high asks for a title of at
        // least 18 px. The test for more than zero matters, as two empty labels would otherwise
        // pass with 0 >= 0.
        QVERIFY2(small > 0 && big >= 2 * small, qPrintable(QStringLiteral("%1: %2 px over %3 px")
                                                                .arg(theme).arg(big).arg(small)));
    }

    void newTabButtonWhole_data() { themes(); }
    // A "+" is about as wide as it is high; clipped by the padding it was a
    // thin upright bar.
    void newTabButtonWhole()
    {
        QFETCH(QString, theme);
        ThemedWindow w(theme, {QStringLiteral("Counter")});
        QVERIFY(w.exposed);
        QToolButton* add = nullptr;
        for (QToolButton* b : Access::experimentTabs(w.window)->findChildren<QToolButton*>())
            if (b->text() == QLatin1String("+"))
                add = b;
        QVERIFY(add && add->isVisible());
        const QImage image = shot(add);
        const QRect inside = image.rect().adjusted(2, 2, -2, -2);  // the border left out
        const QColor ground = groundOf(image, inside);
        // The box around the pixels that differ clearly from the ground; faint ones at the glyph's
        // edge should not widen it.
        const QRect glyph = inkBox(image, inside, ground, 3.0);
        // A glyph 10 px high must be at least 8 px wide. The minimum height keeps a mere speck
        // from passing as a well-shaped plus.
        QVERIFY2(glyph.height() >= 7 && glyph.width() >= glyph.height() - 2,
                 qPrintable(QStringLiteral("%1: glyph %2 x %3 px").arg(theme).arg(glyph.width()).arg(glyph.height())));
        // One clear pixel is required on every side: a glyph that reaches the edge of the area may
        // have been cut off there.
        QVERIFY(inside.adjusted(1, 1, -1, -1).contains(glyph));
    }

    void chartSchemesDistinct()
    {
        const QStringList schemes = BarChartWidget::colorSchemeNames();
        // A theme's palette name doubles as a chart scheme name, so a new theme needs a scheme of
        // the same name.
        for (const QString& theme : themeNames())
            QVERIFY2(schemes.contains(paletteFor(theme).name), qPrintable(theme));
        for (const QString& scheme : schemes) {
            BarChartWidget chart;
            // The colours are read back from a chart that has the scheme applied, so what is
            // compared is what the series get.
            chart.setPlotOptions(scheme, 10, 1.8, Qt::SolidLine);
            for (int i = 0; i < 4; ++i)
                for (int j = i + 1; j < 4; ++j) {
                    const double d = deltaE2000(chart.seriesColor(i), chart.seriesColor(j));
                    QVERIFY2(d >= 20.0, describe(scheme, QStringLiteral("series %1 and %2").arg(i + 1).arg(j + 1), d));
                }
        }
    }

    // One picture per theme: the six kinds of tab side by side, for the
    // run's artefacts.
    void sixTabsInEveryTheme()
    {
        const QStringList kinds = knownExperimentTypes();
        // The sheet below has room for 3 x 2 tiles; a seventh kind would be drawn outside it, so
        // the layout must grow with this count.
        QCOMPARE(kinds.size(), 6);
        ThemedWindow w(QStringLiteral("qarn"), kinds);
        QVERIFY(w.exposed);
        QString folder = qEnvironmentVariable("QARN_THEMES_GALLERY_DIR");
        if (folder.isEmpty())
            folder = QDir::currentPath() + QStringLiteral("/themes_gallery");
        QVERIFY(QDir().mkpath(folder));
        const QSize tile = w.window.size();
        for (const QString& theme : themeNames()) {
            // One window is switched from theme to theme, so the pictures also show what a change
            // at run time leaves behind.
            w.window.applyTheme(theme);
            QImage sheet(tile.width() * 3, tile.height() * 2, QImage::Format_RGB32);
            QPainter painter(&sheet);
            for (int i = 0; i < kinds.size(); ++i) {
                Access::experimentTabs(w.window)->setCurrentIndex(i);
                // Lets the newly chosen tab be laid out and painted before the shot.
                QCoreApplication::processEvents();
                // Row by row: with a window of 1120 x 720, tab 4 goes to column 1, row 1, at
                // (1120, 720).
                painter.drawImage(QPoint((i % 3) * tile.width(), (i / 3) * tile.height()), shot(&w.window));
            }
            // The painter must let go of the image before it is saved.
            painter.end();
            QString name = theme.toLower();
            name.replace(QLatin1Char(' '), QLatin1Char('_'));
            QVERIFY(sheet.save(folder + QStringLiteral("/six_tabs_%1.png").arg(name)));
        }
    }

private:
    // Fills the data table of whichever _data slot calls it. It is not a slot itself, so the test
    // runner does not take it for a test.
    static void themes()
    {
        QTest::addColumn<QString>("theme");
        for (const QString& theme : themeNames())
            QTest::newRow(qPrintable(theme)) << theme;
    }
};

QARN_SHELL_TEST_MAIN(TestShellThemes)
#include "test_shell_themes.moc"
