// A label for a text that changes at every redraw (a status line, running
// statistics): of fixed size, grown to fit a longer text and never shrunk.
//
// A label not of fixed size asks for a new layout at each new text; the
// layouts up to the tab then run again, and where the text's width drives
// the column's width (or a scroll area's content) the whole column is moved
// and repainted. Under the program's style sheet every such repaint of a
// combo box or spin box enters fresh pixmaps into Qt's pixmap cache, which
// then fills for as long as the tab runs. At a fixed size a new text
// repaints the line alone. The text shown is the same and never cut.
#pragma once

#include <QEvent>
#include <QLabel>

namespace qarn::zandrel::gui {

class StatusLine : public QLabel {
public:
    using QLabel::QLabel;

    // Shows `text`, widening (or heightening) the line when it does not fit.
    void showText(const QString& text)
    {
        if (text == this->text())
            return;
        setText(text);
        fit();
    }

protected:
    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
            fit();
    }

private:
    void fit()
    {
        ensurePolished();
        const QSize size = sizeHint().expandedTo(minimumSize());
        if (minimumSize() != size || maximumSize() != size)
            setFixedSize(size);
    }
};

}  // namespace qarn::zandrel::gui
