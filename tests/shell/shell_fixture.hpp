// Fixture shared by the program shell's widget tests.
//
// Isolation: before the application object exists, each test process gets
// its own folder made its HOME (calibration files) and TMPDIR (device
// claims), with XDG_CONFIG_HOME (settings store and "last_config.json") and
// XDG_RUNTIME_DIR inside it, and an empty QT_QPA_PLATFORMTHEME so Qt's own
// file dialogs are used instead of a desktop's native ones. Tests run in
// parallel; nothing they write reaches the user's folders.
//
// ModalDriver: the shell opens dialogs and menus with exec(), which runs a
// nested event loop. The driver's timer finds the active popup menu or modal
// widget and applies the next queued step to it (press a button by its
// text, choose a menu entry, reject with Escape, or any function). A modal
// widget or menu for which no step is queued is rejected with Escape and
// recorded, so a test never hangs and can assert that none appeared.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QSettings>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "support/standin_config.hpp"

namespace qarn::shelltest {

// The private folders of one test process; removed again at exit.
class ProcessIsolation {
public:
    explicit ProcessIsolation(const std::string& stem) {
        root_ = make_private_home(stem);
        if (root_.empty()) return;
        const std::string config = root_ + "/config";
        if (!QDir().mkpath(QString::fromStdString(config))) {
            root_.clear();
            return;
        }
        const std::string runtime = root_ + "/runtime";
        if (!QDir().mkpath(QString::fromStdString(runtime)) ||
            !QFile::setPermissions(QString::fromStdString(runtime),
                                   QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            root_.clear();
            return;
        }
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("QT_QPA_PLATFORMTHEME", "", 1);
        // Run by hand without CTest's environment: no display needed.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    ~ProcessIsolation() {
        if (!root_.empty()) QDir(QString::fromStdString(root_)).removeRecursively();
    }
    ProcessIsolation(const ProcessIsolation&) = delete;
    ProcessIsolation& operator=(const ProcessIsolation&) = delete;

    bool ok() const { return !root_.empty(); }
    QString root() const { return QString::fromStdString(root_); }

private:
    std::string root_;
};

// The program's identity; it names the settings store.
// A loopback port nobody listens on now (the relay dialog takes ports
// 1..65535, so the system cannot be asked to choose at bind time); 0 when
// none could be found.
inline quint16 freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    quint16 port = 0;
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

inline void setProgramIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("QARN"));
    QCoreApplication::setApplicationName(QStringLiteral("Qarn Timing"));
    QCoreApplication::setApplicationVersion(QStringLiteral("0.3.0"));
}

// Empties the settings store between test cases.
inline void clearSettings() {
    QSettings settings;
    settings.clear();
    settings.sync();
}

inline QString withoutMnemonic(QString text) {
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// The visible, enabled button of `root` (or its children) whose text,
// without mnemonic marks, is `text`; null when there is none.
inline QAbstractButton* findButton(QWidget* root, const QString& text) {
    if (!root) return nullptr;
    const auto buttons = root->findChildren<QAbstractButton*>();
    for (QAbstractButton* b : buttons) {
        if (withoutMnemonic(b->text()) == text && b->isVisibleTo(root) && b->isEnabled()) return b;
    }
    return nullptr;
}

class ModalDriver : public QObject {
public:
    using Step = std::function<void(QWidget*)>;

    ModalDriver() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    // Applies `step` to the next modal widget or popup menu.
    void then(Step step) { steps_.push_back(std::move(step)); }

    // Presses the button titled `text` on the next modal widget.
    void pressButton(const QString& text) {
        then([this, text](QWidget* w) {
            if (QAbstractButton* b = findButton(w, text))
                b->click();
            else
                fail(w, QStringLiteral("no button \"%1\"").arg(text));
        });
    }

    // Chooses the entry `text` of the next popup menu.
    void chooseMenuEntry(const QString& text) {
        then([this, text](QWidget* w) {
            auto* menu = qobject_cast<QMenu*>(w);
            QAction* chosen = nullptr;
            if (menu) {
                for (QAction* a : menu->actions())
                    if (withoutMnemonic(a->text()) == text) chosen = a;
            }
            if (!chosen) {
                fail(w, QStringLiteral("no menu entry \"%1\"").arg(text));
                return;
            }
            menu->setActiveAction(chosen);
            QTest::keyClick(menu, Qt::Key_Return);
        });
    }

    void rejectWithEscape() {
        then([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
    }

    // Describes every widget handled so far ("QMenu", "QDialog 'title'").
    const QStringList& seen() const { return seen_; }
    // Steps that could not be done and modal widgets nobody expected.
    const QStringList& failures() const { return failures_; }
    bool allStepsDone() const { return steps_.empty(); }

private:
    void poll() {
        // A widget handled before and hidden since may be shown again.
        if (last_ && !last_->isVisible()) last_ = nullptr;
        QWidget* w = QApplication::activePopupWidget();
        if (!w) w = QApplication::activeModalWidget();
        if (!w || w == last_) return;
        last_ = w;
        seen_ << describe(w);
        if (steps_.empty()) {
            failures_ << QStringLiteral("unexpected %1").arg(describe(w));
            escapeLater(w);
            return;
        }
        // Run the step from the event queue, not from this timer's event:
        // a step may open another modal widget, and Qt does not deliver a
        // timer's events again while one of them is still being handled.
        Step step = std::move(steps_.front());
        steps_.pop_front();
        QMetaObject::invokeMethod(
            this,
            [step = std::move(step), target = QPointer<QWidget>(w)] {
                if (target) step(target);
            },
            Qt::QueuedConnection);
    }

    void fail(QWidget* w, const QString& what) {
        failures_ << QStringLiteral("%1: %2").arg(describe(w), what);
        QTest::keyClick(w, Qt::Key_Escape);
    }

    void escapeLater(QWidget* w) {
        QMetaObject::invokeMethod(
            this, [target = QPointer<QWidget>(w)] {
                if (target) QTest::keyClick(target, Qt::Key_Escape);
            },
            Qt::QueuedConnection);
    }

    static QString describe(QWidget* w) {
        const QString cls = QString::fromLatin1(w->metaObject()->className());
        return w->windowTitle().isEmpty() ? cls : QStringLiteral("%1 '%2'").arg(cls, w->windowTitle());
    }

    QTimer timer_;
    std::deque<Step> steps_;
    QPointer<QWidget> last_;
    QStringList seen_;
    QStringList failures_;
};

}  // namespace qarn::shelltest

// main() of a shell test program: isolates the process, makes the
// application object with the program's identity and runs the test class.
#define QARN_SHELL_TEST_MAIN(TestClass)                                                  \
    int main(int argc, char** argv) {                                                    \
        qarn::shelltest::ProcessIsolation isolation(#TestClass);                         \
        if (!isolation.ok()) {                                                           \
            std::fprintf(stderr, "cannot make the private HOME and config folders\n");   \
            return 1;                                                                    \
        }                                                                                \
        QApplication app(argc, argv);                                                    \
        qarn::shelltest::setProgramIdentity();                                           \
        TestClass test;                                                                  \
        return QTest::qExec(&test, argc, argv);                                          \
    }
