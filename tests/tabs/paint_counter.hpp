// Counts the paint events of the widgets it is installed on, as an event
// filter: how often a redraw reached a widget that should have kept still.
#pragma once

#include <QEvent>
#include <QMap>
#include <QObject>

namespace tabs_test {

struct PaintCounter : QObject {
    QMap<QObject*, int> count;
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count[watched];
        return false;
    }
};

}  // namespace tabs_test
