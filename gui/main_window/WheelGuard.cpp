#include "WheelGuard.hpp"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QScrollBar>
#include <QWidget>

namespace qarn::zandrel::gui {

bool WheelGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Wheel || !watched->isWidgetType())
        return QObject::eventFilter(watched, event);
    for (QWidget* w = static_cast<QWidget*>(watched); w; w = w->parentWidget()) {
        // A scroll area hands the wheel to its scroll bar through this
        // filter; the scroll bar must take it.
        if (qobject_cast<QScrollBar*>(w))
            break;
        if (qobject_cast<QAbstractSpinBox*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractSlider*>(w)) {
            event->ignore();
            return true;
        }
        // A popup or dialog is a window of its own: the control that owns
        // it (a combo box owns its popup list) is not what the wheel is over.
        if (w->isWindow())
            break;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace qarn::zandrel::gui
