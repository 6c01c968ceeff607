// Fixture of the desktop tests: the real main window on the simulated
// instrument, driven as a user drives it, under its own X display.
//
// - DesktopProcess (made by QARN_DESKTOP_TEST_MAIN before the application
//   object and before any FTDI call): a private folder made HOME, TMPDIR,
//   XDG_CONFIG_HOME (settings store, "last_config.json") and
//   XDG_RUNTIME_DIR; the stand-in FTDI library's file (QARN_SIM_CONFIG) with
//   one module, ftdi://QT000001, whose in-process instrument gets the
//   program's instrument lines. The stand-in reads the instrument settings
//   once, at the process's first FTDI call, so they hold for the whole
//   program; only fault switches (setStandInFaults) change later.
// - DesktopSession: one shown main window with a dialog driver. Every modal
//   widget is answered by its title: "Calibration required" with Ignore,
//   "New experiment" with the kind asked for, a file dialog with the path
//   handed to expectFile(), other titles by handlers queued with answer().
//   Anything else is rejected with Escape and listed in unexpected(), so a
//   test never hangs on a dialog and can assert that none came. The one
//   exception is the capture's report that the instrument lost stream bytes
//   before the computer read them (its FIFO ran full while a busy host did
//   not read): real on any machine that is busy enough, it is closed and
//   listed in instrumentLosses(), and a test whose checks depend on every
//   tag of the stream accounts for it there.
// - Screenshots go to QARN_DESKTOP_GALLERY_DIR (kept as the run's artefacts).
#pragma once

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "SetupPage.hpp"
#include "shell/main_window_access.hpp"
#include "shell/shell_fixture.hpp"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qarn::desktoptest {

using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::ExperimentTab;
using qarn::zandrel::gui::MainWindow;
using Access = qarn::zandrel::gui::MainWindowTestAccess;

// The stand-in's only module as the program names it.
inline const QString kSimPort = QStringLiteral("ftdi://QT000001");

// Generous limits for a loaded machine (milliseconds).
inline constexpr int kOpenTimeoutMs = 30000;
inline constexpr int kDataTimeoutMs = 60000;

// The private folders and the stand-in's file of one test program.
class DesktopProcess {
public:
    // `instrumentLines`: instrument settings ("input0 = poisson 400000\n"),
    // see sim/README.md.
    DesktopProcess(const std::string& stem, const std::string& instrumentLines) : instrument_(instrumentLines)
    {
        std::string pattern = "/tmp/" + stem + "-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return;
        const std::string root = pattern;
        std::error_code error;
        std::filesystem::create_directories(root + "/config", error);
        std::filesystem::create_directories(root + "/run", error);
        std::filesystem::create_directories(root + "/runtime", error);
        std::filesystem::permissions(root + "/runtime", std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
        if (error)
            return;
        setenv("HOME", root.c_str(), 1);
        setenv("TMPDIR", root.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root + "/runtime").c_str(), 1);
        setenv("QT_QPA_PLATFORMTHEME", "", 1);
        setenv("QARN_SIM_CONFIG", (root + "/sim.conf").c_str(), 1);
        root_ = root;
        setStandInFaults("");
        current() = this;
    }
    ~DesktopProcess()
    {
        if (current() == this)
            current() = nullptr;
        if (root_.empty())
            return;
        std::error_code ignored;
        std::filesystem::current_path("/", ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    DesktopProcess(const DesktopProcess&) = delete;
    DesktopProcess& operator=(const DesktopProcess&) = delete;

    bool ok() const { return !root_.empty(); }
    QString root() const { return QString::fromStdString(root_); }
    // The folder of "last_config.json" (the program's configuration folder).
    QString configFolder() const { return root() + QStringLiteral("/config/QARN/Qarn Timing"); }

    // Rewrites the stand-in's file with these fault lines
    // ("ftdi.module.0.fault.unplugged = 1\n"), replacing earlier ones; the
    // stand-in re-reads them while handles are open.
    void setStandInFaults(const std::string& faults) const
    {
        const std::string temp = root_ + "/sim.conf.new";
        {
            std::ofstream f(temp, std::ios::trunc);
            f << "ftdi.runtime_dir = " << root_ << "/run\n"
              << "ftdi.modules = 1\n"
              << instrument_ << "\n"
              << faults;
        }
        std::filesystem::rename(temp, root_ + "/sim.conf");
    }

    static DesktopProcess*& current()
    {
        static DesktopProcess* process = nullptr;
        return process;
    }

private:
    std::string root_;
    std::string instrument_;
};

// The tab's tool-bar action whose tool tip or text begins with `word`
// ("Play", "Pause", "Stop", "Reset"); null when there is none.
inline QAction* tabAction(ExperimentTab* tab, const QString& word)
{
    if (!tab)
        return nullptr;
    for (QAction* action : tab->findChildren<QAction*>())
        if (action->toolTip().startsWith(word) || action->text().startsWith(word))
            return action;
    return nullptr;
}

// Triggers that action; false when the tab has none.
inline bool press(ExperimentTab* tab, const QString& word)
{
    QAction* action = tabAction(tab, word);
    if (!action)
        return false;
    action->trigger();
    return true;
}

// The window's menu action whose text, without mnemonic marks and a
// trailing "...", is `text`; null when there is none.
inline QAction* menuAction(MainWindow& w, const QString& text)
{
    for (QAction* menu : w.menuBar()->actions()) {
        if (!menu->menu())
            continue;
        for (QAction* a : menu->menu()->actions()) {
            QString t = qarn::shelltest::withoutMnemonic(a->text());
            if (t.endsWith(QStringLiteral("...")))
                t.chop(3);
            if (t == text)
                return a;
        }
    }
    return nullptr;
}

class DesktopSession {
public:
    using Handler = std::function<void(QWidget*)>;

    DesktopSession()
    {
        arm();
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    DeviceController* controller() { return Access::controller(window); }
    qarn::zandrel::gui::DetachableTabWidget* tabs() { return Access::experimentTabs(window); }

    // The next modal widget titled `title` gets `handler` (in queue order
    // per title).
    void answer(const QString& title, Handler handler) { handlers[title].push_back(std::move(handler)); }
    // The next file dialog (any title) selects `path` and is accepted.
    void expectFile(const QString& path) { filePaths.push_back(path); }

    // Modal widgets nobody expected (title, or class when untitled), and
    // steps that could not be done.
    const QStringList& unexpected() const { return surprises; }
    // The texts of the "Capture error" boxes that said the instrument lost
    // stream bytes, in the order they came.
    const QStringList& instrumentLosses() const { return losses; }

    // The setup page's Connect, once the window's scan lists `port`: the
    // entry is chosen, Connect clicked, and the call returns when the
    // instrument opened and its start-up work (the calibration question,
    // the clock) is done. False (with a reason in `why`) otherwise, also
    // when the window was never shown.
    bool connectFromSetupPage(const QString& port = kSimPort, QString* why = nullptr)
    {
        auto fail = [why](const QString& text) {
            if (why)
                *why = text;
            return false;
        };
        if (!exposed)
            return fail(QStringLiteral("the window was not shown"));
        auto* page = Access::setupPage(window);
        auto* combo = page->findChild<QComboBox*>();
        if (!combo)
            return fail(QStringLiteral("no device list on the setup page"));
        if (!QTest::qWaitFor([&] { return combo->isEnabled() && combo->findData(port) >= 0; }, kOpenTimeoutMs))
            return fail(QStringLiteral("the scan did not list %1").arg(port));
        combo->setCurrentIndex(combo->findData(port));
        QPushButton* connect = nullptr;
        for (auto* b : page->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Connect") && b->isVisible() && b->isEnabled())
                connect = b;
        if (!connect)
            return fail(QStringLiteral("no Connect button"));
        QSignalSpy opened(controller(), &DeviceController::opened);
        QSignalSpy failed(controller(), &DeviceController::openFailed);
        QTest::mouseClick(connect, Qt::LeftButton);
        if (!QTest::qWaitFor([&] { return opened.count() > 0 || failed.count() > 0; }, kOpenTimeoutMs))
            return fail(QStringLiteral("the open did not finish"));
        if (failed.count() > 0)
            return fail(QStringLiteral("open failed: ") + failed.first().value(0).toString());
        DeviceController* c = controller();
        if (!QTest::qWaitFor([&] { return !c->calibrating.load() && QApplication::activeModalWidget() == nullptr; },
                             kOpenTimeoutMs))
            return fail(QStringLiteral("the start-up work did not end"));
        if (Access::pageStack(window)->currentWidget() != Access::workspace(window))
            return fail(QStringLiteral("the workspace is not shown"));
        return true;
    }

    // Experiments > New experiment..., choosing `type` in its dialog; the
    // new tab (current) or null.
    ExperimentTab* newExperiment(const QString& type)
    {
        QAction* action = Access::actions(window).value(6);
        if (!action || !action->isEnabled())
            return nullptr;
        const int before = tabs()->count();
        pendingType = type;
        action->trigger();
        pendingType.clear();
        ExperimentTab* tab = window.currentExperiment();
        if (tabs()->count() != before + 1 || !tab || tab->experimentType() != type)
            return nullptr;
        return tab;
    }

    // File > Load configuration..., choosing `path` in the file dialog.
    // True when the window's status bar reports the load; otherwise false
    // with a reason in `why`.
    bool loadConfiguration(const QString& path, QString* why = nullptr)
    {
        QAction* action = menuAction(window, QStringLiteral("Load configuration"));
        if (!action || !action->isEnabled()) {
            if (why)
                *why = QStringLiteral("no File > Load configuration");
            return false;
        }
        expectFile(path);
        // Tabs with data are replaced only after the window asked: Load.
        const QString question = QStringLiteral("Replace the experiments?");
        answer(question, [](QWidget* box) {
            if (QAbstractButton* load = qarn::shelltest::findButton(box, QStringLiteral("Load")))
                load->click();
        });
        action->trigger();
        handlers.remove(question);  // not asked: nothing held data
        const QString said = window.statusBar()->currentMessage();
        if (said == QStringLiteral("Loaded configuration from %1").arg(path))
            return true;
        if (why)
            *why = QStringLiteral("status \"%1\"; dialogs not expected: %2").arg(said, surprises.join(QStringLiteral(", ")));
        return false;
    }

    // The first experiment tab of a kind, or null.
    ExperimentTab* tabOfType(const QString& type)
    {
        for (int i = 0; i < tabs()->count(); ++i)
            if (ExperimentTab* tab = window.experimentAt(i); tab && tab->experimentType() == type)
                return tab;
        return nullptr;
    }

    // Makes `tab` current and saves the window's picture as `name` in the
    // gallery folder; false when it could not be written.
    bool saveScreenshot(const QString& name, ExperimentTab* tab = nullptr)
    {
        if (tab)
            tabs()->setCurrentWidget(tab);
        QApplication::processEvents();
        const QString dir = qEnvironmentVariable("QARN_DESKTOP_GALLERY_DIR");
        if (dir.isEmpty() || !QDir().mkpath(dir))
            return false;
        return window.grab().save(dir + QLatin1Char('/') + name);
    }

    MainWindow window;
    qarn::shelltest::ModalDriver driver;
    bool exposed = false;

private:
    void arm()
    {
        driver.then([this](QWidget* widget) {
            arm();
            handle(widget);
        });
    }

    void handle(QWidget* widget)
    {
        const QString title = widget->windowTitle();
        if (auto it = handlers.find(title); it != handlers.end() && !it->empty()) {
            Handler handler = std::move(it->front());
            it->pop_front();
            handler(widget);
            return;
        }
        if (title == QStringLiteral("Calibration required")) {
            if (QAbstractButton* ignore = qarn::shelltest::findButton(widget, QStringLiteral("Ignore"))) {
                ignore->click();
                return;
            }
        }
        if (title == QStringLiteral("New experiment") && !pendingType.isEmpty()) {
            auto* list = widget->findChild<QListWidget*>();
            const auto found = list ? list->findItems(pendingType, Qt::MatchExactly) : QList<QListWidgetItem*>{};
            QAbstractButton* ok = qarn::shelltest::findButton(widget, QStringLiteral("OK"));
            if (!found.isEmpty() && ok) {
                list->setCurrentItem(found.first());
                ok->click();
                return;
            }
        }
        if (auto* files = qobject_cast<QFileDialog*>(widget); files && !filePaths.empty()) {
            // The name typed whole into the dialog's file name field, as a
            // user does: selectFile() leaves the field alone while the
            // dialog's folder model has not listed the file yet.
            files->selectFile(filePaths.front());
            if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(filePaths.front());
            filePaths.pop_front();
            // QFileDialog's own accept() (reached through QDialog, where
            // it is public) takes the selected file as a user's OK does.
            static_cast<QDialog*>(files)->accept();
            return;
        }
        const auto* text = widget->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (title == QStringLiteral("Capture error") && text &&
            text->text().startsWith(QStringLiteral("The instrument lost stream bytes before the computer read them"))) {
            losses << text->text();
            QTest::keyClick(widget, Qt::Key_Escape);
            return;
        }
        const QString kind = QString::fromLatin1(widget->metaObject()->className());
        QString what = title.isEmpty() ? kind : QStringLiteral("%1 '%2'").arg(kind, title);
        if (text)
            what += QStringLiteral(": ") + text->text();
        surprises << what;
        QTest::keyClick(widget, Qt::Key_Escape);
    }

    QHash<QString, std::deque<Handler>> handlers;
    std::deque<QString> filePaths;
    QString pendingType;
    QStringList surprises;
    QStringList losses;
};

}  // namespace qarn::desktoptest

// main() of a desktop test program: the private folders and the stand-in's
// file with `instrumentLines` (a std::string), then the application object
// with the program's identity, then the test class.
#define QARN_DESKTOP_TEST_MAIN(TestClass, instrumentLines)                              \
    int main(int argc, char** argv) {                                                   \
        qarn::desktoptest::DesktopProcess process(#TestClass, instrumentLines);          \
        if (!process.ok()) {                                                            \
            std::fprintf(stderr, "cannot make the private folders\n");                  \
            return 1;                                                                   \
        }                                                                               \
        QApplication app(argc, argv);                                                   \
        qarn::shelltest::setProgramIdentity();                                          \
        TestClass test;                                                                 \
        return QTest::qExec(&test, argc, argv);                                         \
    }
