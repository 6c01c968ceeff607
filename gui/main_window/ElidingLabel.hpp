// A one-line label that gives way first where room is short (the status
// bar's detail beside its flags and warnings): it asks for no width of its
// own, draws its text elided to the room it gets, drops it where only a few
// characters would be left, and shows the whole text as its tool tip while
// it is cut.
#pragma once

#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace qarn::zandrel::gui {

class ElidingLabel : public QLabel {
public:
    using QLabel::QLabel;

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QRect room = contentsRect();
        const QString whole = text();
        QString shown = fontMetrics().elidedText(whole, Qt::ElideRight, room.width());
        if (shown != whole && shown.size() < 4)
            shown.clear();  // "i…" says nothing
        const QString tip = shown == whole ? QString() : whole;
        if (toolTip() != tip)
            setToolTip(tip);
        QPainter painter(this);
        style()->drawItemText(&painter, room, QStyle::visualAlignment(layoutDirection(), alignment()), palette(),
                              isEnabled(), shown, foregroundRole());
    }
};

}  // namespace qarn::zandrel::gui
