#pragma once
// The failure path of the controller's checks that report through an
// optional error text.

#include <QString>

namespace qarn::zandrel::gui {

// Stores `text` in `*error` when the caller asked for it; always false, so
// that a check can end with `return fail(error, text);`.
inline bool fail(QString* error, const QString& text)
{
    if (error)
        *error = text;
    return false;
}

}  // namespace qarn::zandrel::gui
