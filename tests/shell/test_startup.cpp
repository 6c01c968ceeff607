// Program start-up, offscreen: the port chosen from the command line, and
// the wheel filter over controls, scroll areas, lists and a combo popup.

#include "CommandLine.hpp"
#include "WheelGuard.hpp"
#include "shell_fixture.hpp"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QComboBox>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>
#include <QtTest/qtestspontaneevent.h>

using namespace qarn::zandrel::gui;

namespace {

// Checks how the port is picked from the program's arguments, and that a wheel turn moves the
// scrollable view under the pointer without changing a control's value. The port rows parse an
// argument list with a fresh parser and compare the port taken from it. A wheel row puts the guard
// on the application, builds a window of controls, sends one wheel event through that window and
// reads back scroll bars and control values. The widget counting wheels ignores them, so the event
// also reaches the scroll area behind it.
class WheelCounter : public QWidget {
public:
    explicit WheelCounter(QWidget* parent) : QWidget(parent) {}
    void wheelEvent(QWheelEvent* event) override
    {
        ++wheels;
        event->ignore();
    }
    int wheels = 0;
};

// One window: a scroll area whose tall content holds a spin box, a combo
// box, a slider and a plain widget; beside it a long list and a long combo
// box.
struct WheelScene {
    WheelScene()
    {
        window.resize(420, 300);
        auto* layout = new QVBoxLayout(&window);
        area = new QScrollArea(&window);
        auto* content = new QWidget;
        // Content 2000 pixels tall in a window of 300 gives the area something to scroll. The
        // controls sit near its top because turnWheel aims at a position in the window, and a
        // control out of view would not be hit.
        content->setFixedSize(360, 2000);
        spin = new QSpinBox(content);
        spin->setGeometry(10, 10, 120, 30);
        // In the middle of the default range of 0 to 99, so a step either way would show; the
        // slider and the combo box index are set mid-range for the same reason.
        spin->setValue(50);
        combo = new QComboBox(content);
        combo->setGeometry(10, 50, 120, 30);
        for (int i = 0; i < 10; ++i)
            combo->addItem(QString::number(i));
        combo->setCurrentIndex(5);
        slider = new QSlider(Qt::Horizontal, content);
        slider->setGeometry(10, 90, 120, 30);
        slider->setValue(50);
        plain = new WheelCounter(content);
        plain->setGeometry(200, 10, 120, 30);
        // The content was created without a parent; from here the area owns it, together with the
        // controls inside.
        area->setWidget(content);
        layout->addWidget(area, 1);
        list = new QListWidget(&window);
        for (int i = 0; i < 200; ++i)
            list->addItem(QString::number(i));
        layout->addWidget(list, 1);
        longCombo = new QComboBox(&window);
        for (int i = 0; i < 200; ++i)
            longCombo->addItem(QString::number(i));
        layout->addWidget(longCombo);
        window.show();
    }

    // Owns all the widgets below, so the raw pointers are never deleted here and are valid only
    // while the scene lives.
    QWidget window;
    QScrollArea* area = nullptr;
    QSpinBox* spin = nullptr;
    QComboBox* combo = nullptr;
    QSlider* slider = nullptr;
    WheelCounter* plain = nullptr;
    QListWidget* list = nullptr;
    QComboBox* longCombo = nullptr;
};

// A wheel turn down over the centre of `target`, handed to its window as
// the window system hands it (spontaneous), so Qt finds the widget under
// the pointer and offers an ignored wheel to the parents.
void turnWheel(QWidget* target)
{
    QWidget* top = target->window();
    const QPoint local = target->mapTo(top, target->rect().center());
    // An angle of -120 is one notch of an ordinary wheel; being negative it scrolls down, so a
    // scroll bar's value grows.
    QWheelEvent event(QPointF(local), QPointF(top->mapToGlobal(local)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // sendEvent would clear the spontaneous mark; notify keeps it.
    QSpontaneKeyEvent::setSpontaneous(&event);
    // The native window handle exists only once the window has been shown, so callers wait for
    // exposure first.
    qApp->notify(top->windowHandle(), &event);
    QCoreApplication::processEvents();
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs this before every data row, so no row sees settings left by another.
    void init() { qarn::shelltest::clearSettings(); }

    void startupPort_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("port");
        QTest::newRow("none") << QStringList{} << "";
        QTest::newRow("short option") << QStringList{"-p", "ftdi://QT000001"} << "ftdi://QT000001";
        QTest::newRow("long option") << QStringList{"--port", "/dev/ttyUSB0"} << "/dev/ttyUSB0";
        QTest::newRow("long option with =") << QStringList{"--port=ftdi://A1"} << "ftdi://A1";
        QTest::newRow("positional") << QStringList{"ftdi://B2"} << "ftdi://B2";
        QTest::newRow("two positionals") << QStringList{"ftdi://B2", "ftdi://C3"} << "ftdi://B2";
        QTest::newRow("option wins") << QStringList{"ftdi://B2", "-p", "ftdi://A1"} << "ftdi://A1";
        QTest::newRow("trimmed") << QStringList{"--port", "  ftdi://A1 "} << "ftdi://A1";
        QTest::newRow("blank option") << QStringList{"-p", "   "} << "";
        QTest::newRow("blank positional") << QStringList{" "} << "";
        // A blank option counts as not given, so the positional argument is used.
        QTest::newRow("blank option, positional") << QStringList{"-p", " ", "ftdi://B2"} << "ftdi://B2";
    }
    void startupPort()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, port);
        QCommandLineParser parser;
        const QCommandLineOption option = addProgramOptions(parser);
        QVERIFY2(parser.parse(QStringList{"qarn_timing_gui"} + arguments), qPrintable(parser.errorText()));
        QCOMPARE(startupPortFrom(parser.value(option), parser.positionalArguments()), port);
    }

    void wheel_data()
    {
        QTest::addColumn<QString>("over");
        // The control keeps its value; the scroll area scrolls instead.
        QTest::newRow("spin box") << "spin";
        QTest::newRow("spin box line edit") << "spinEdit";
        QTest::newRow("combo box") << "combo";
        QTest::newRow("slider") << "slider";
        // These scroll themselves.
        QTest::newRow("plain widget") << "plain";
        QTest::newRow("list") << "list";
        QTest::newRow("open combo popup") << "popup";
    }
    void wheel()
    {
        QFETCH(QString, over);
        // Declared before the scene, so the guard outlives the widgets whose events it filters.
        WheelGuard guard;
        qApp->installEventFilter(&guard);
        WheelScene s;
        QVERIFY(QTest::qWaitForWindowExposed(&s.window));
        QScrollBar* areaBar = s.area->verticalScrollBar();
        QCOMPARE(areaBar->value(), 0);

        if (over == QLatin1String("list")) {
            // The viewport, not the list itself, is the widget under the pointer.
            turnWheel(s.list->viewport());
            QVERIFY(s.list->verticalScrollBar()->value() > 0);
        } else if (over == QLatin1String("popup")) {
            s.longCombo->showPopup();
            QAbstractItemView* view = s.longCombo->view();
            QVERIFY(QTest::qWaitForWindowExposed(view->window()));
            // The popup may open already scrolled, so the check is against this position and not
            // against 0.
            const int before = view->verticalScrollBar()->value();
            turnWheel(view->viewport());
            QVERIFY(view->verticalScrollBar()->value() > before);
            // The first item added became current; scrolling the popup must not select another.
            QCOMPARE(s.longCombo->currentIndex(), 0);
            s.longCombo->hidePopup();
        } else if (over == QLatin1String("plain")) {
            turnWheel(s.plain);
            QCOMPARE(s.plain->wheels, 1);
            QVERIFY(areaBar->value() > 0);
        } else {
            // The casts give the branches a common type, which the unrelated widget pointers lack.
            // The line edit is looked up as a child because it, not the spin box, lies under the
            // pointer.
            QWidget* target = over == QLatin1String("spin")       ? static_cast<QWidget*>(s.spin)
                              : over == QLatin1String("spinEdit") ? s.spin->findChild<QLineEdit*>()
                              : over == QLatin1String("combo")    ? static_cast<QWidget*>(s.combo)
                                                                  : s.slider;
            QVERIFY(target);
            turnWheel(target);
            QCOMPARE(s.spin->value(), 50);
            QCOMPARE(s.combo->currentIndex(), 5);
            QCOMPARE(s.slider->value(), 50);
            // Unchanged values alone would also pass if the wheel were swallowed; this shows that
            // it reached the area.
            QVERIFY(areaBar->value() > 0);
        }
        qApp->removeEventFilter(&guard);
    }
};

QARN_SHELL_TEST_MAIN(TestStartup)
#include "test_startup.moc"
