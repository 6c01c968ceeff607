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
//
// A wrapped line (setWrapped) keeps the width its layout gives it and
// takes the height its lines need there: a new text moves nothing unless
// its number of lines changes.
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

    // Wraps the line at the width its layout gives it (or not).
    void setWrapped(bool on)
    {
        setWordWrap(on);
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
        if (wordWrap()) {
            // The layout asks heightForWidth of a wrapped label; its width
            // is the layout's alone, so that no text's width moves the
            // column.
            if (minimumSize() != QSize(0, 0) || maximumSize() != QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)) {
                setMinimumSize(0, 0);
                setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            }
            QSizePolicy policy = sizePolicy();
            if (policy.horizontalPolicy() != QSizePolicy::Ignored) {
                policy.setHorizontalPolicy(QSizePolicy::Ignored);
                setSizePolicy(policy);
            }
            return;
        }
        ensurePolished();
        const QSize size = sizeHint().expandedTo(minimumSize());
        if (minimumSize() != size || maximumSize() != size)
            setFixedSize(size);
    }
};

}  // namespace qarn::zandrel::gui
