// A main window in a theme, at a given size, showing its workspace with one
// tab of each kind named (none: the setup page), for the theme and
// legibility tests.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QSize>
#include <QStackedWidget>
#include <QString>
#include <QStringList>
#include <QtTest>

#include "MainWindow.hpp"
#include "shell/main_window_access.hpp"

namespace qarn::shelltest {

inline QByteArray describe(const QString& theme, const QString& what, double value)
{
    return QStringLiteral("%1, %2: %3").arg(theme, what).arg(value, 0, 'f', 2).toUtf8();
}

// The program's default window size.
inline constexpr QSize kDefaultWindowSize(1220, 760);

struct ThemedWindow {
    explicit ThemedWindow(const QString& theme, const QStringList& kinds = {}, const QSize& size = kDefaultWindowSize)
    {
        using Access = qarn::zandrel::gui::MainWindowTestAccess;
        window.applyTheme(theme);
        for (const QString& kind : kinds)
            window.addExperimentTab(window.createExperiment(kind));
        if (!kinds.isEmpty())
            Access::pageStack(window)->setCurrentWidget(Access::workspace(window));
        window.resize(size);
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window);
    }
    void showTab(int index)
    {
        qarn::zandrel::gui::MainWindowTestAccess::experimentTabs(window)->setCurrentIndex(index);
        QCoreApplication::processEvents();
    }
    qarn::zandrel::gui::MainWindow window;
    bool exposed = false;
};

}  // namespace qarn::shelltest
