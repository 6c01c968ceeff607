#pragma once
// Texts of the main window's helpers that live outside its class, in the
// window's own translation context.

#include <QCoreApplication>
#include <QString>

namespace qarn::zandrel::gui {

inline QString mainWindowTr(const char* text)
{
    return QCoreApplication::translate("qarn::zandrel::gui::MainWindow", text);
}

}  // namespace qarn::zandrel::gui
