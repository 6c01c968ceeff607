#pragma once
// Application-wide filter that keeps the mouse wheel from changing input
// controls: over a spin box, a combo box or a slider (or a widget inside
// one, such as a spin box's line edit) the wheel is left ignored, so Qt
// offers it to the parents instead and the surrounding scroll area
// scrolls. Scroll bars are sliders too, but they are how scroll areas,
// lists, text views and combo popups scroll, so they always get the wheel.

#include <QObject>

namespace qarn::zandrel::gui {

class WheelGuard : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace qarn::zandrel::gui
