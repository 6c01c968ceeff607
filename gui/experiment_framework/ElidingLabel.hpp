// A label that gives way where room is short (the status bar's detail
// beside its flags and warnings, a recording's file and folder in a narrow
// column): it asks for no width of its own, draws each line of its text
// elided to the room it gets (a line left with only a few characters is
// dropped), and, while a line is cut, shows the whole text as its tool tip
// unless the owner gave it a tool tip of its own. Its text() stays the text
// it was given.
#pragma once

#include <QLabel>
#include <QPainter>
#include <QStringList>
#include <QStyle>

namespace qarn::zandrel::gui {

class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(const QString& text = {}, QWidget* parent = nullptr,
                          Qt::TextElideMode mode = Qt::ElideRight)
        : QLabel(text, parent), mode_(mode)
    {
        setTextFormat(Qt::PlainText);
    }

    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const QRect room = contentsRect();
        const QStringList lines = text().split(QLatin1Char('\n'));
        const int lineHeight = fontMetrics().lineSpacing();
        bool cut = false;
        QStringList shown;
        for (const QString& line : lines) {
            QString s = fontMetrics().elidedText(line, mode_, room.width());
            if (s != line) {
                cut = true;
                if (s.size() < 4)
                    s.clear();  // "i…" says nothing
            }
            shown << s;
        }
        // The whole text as the tool tip while cut, unless the owner set one.
        if (toolTip().isEmpty() || toolTip() == autoTip_) {
            autoTip_ = cut ? text() : QString();
            if (toolTip() != autoTip_)
                setToolTip(autoTip_);
        }
        QPainter painter(this);
        drawFrame(&painter);  // a style sheet's border (a status flag's)
        const int height = lineHeight * static_cast<int>(shown.size());
        int top = room.top();
        if (alignment() & Qt::AlignVCenter)
            top += (room.height() - height) / 2;
        else if (alignment() & Qt::AlignBottom)
            top += room.height() - height;
        const Qt::Alignment across = QStyle::visualAlignment(layoutDirection(), alignment() & Qt::AlignHorizontal_Mask);
        for (const QString& s : shown) {
            style()->drawItemText(&painter, QRect(room.left(), top, room.width(), lineHeight), across | Qt::AlignVCenter,
                                  palette(), isEnabled(), s, foregroundRole());
            top += lineHeight;
        }
    }

private:
    Qt::TextElideMode mode_;
    QString autoTip_;
};

}  // namespace qarn::zandrel::gui
