// Measures shared by the legibility tests, from widgets' geometry and
// texts: a settings column that needs no sideways scrolling, a status line
// whole and in view, a chart's legend clear of its curves and its axis
// titles whole. Each returns what is wrong, empty when nothing is.
#pragma once

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "BarChartWidget.hpp"
#include "shell/pixel_measures.hpp"

namespace qarn::shelltest::layout {

// Runs the layout passes a new text has asked for. A wrapped line that grows
// by a line resizes its box at once, but the column around it moves the box
// up only in a later pass of the event loop; the window is painted after
// those passes, so geometry is measured there too. A pass can ask for the
// next one level up, hence a few rounds.
inline void settleLayouts()
{
    for (int round = 0; round < 4; ++round)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// The settings columns of `tab` (its scroll areas): no horizontal scroll
// bar, and every visible label, field and button within the visible width.
inline QStringList settingsColumnFaults(QWidget* tab)
{
    QStringList faults;
    for (QScrollArea* area : tab->findChildren<QScrollArea*>()) {
        if (!area->isVisible() || !area->widget())
            continue;
        if (area->horizontalScrollBar()->isVisible())
            faults << QStringLiteral("a horizontal scroll bar in the settings column (%1 of %2 px)")
                          .arg(area->widget()->minimumSizeHint().width())
                          .arg(area->viewport()->width());
        const QRect visible = area->viewport()->rect();
        for (QWidget* control : area->widget()->findChildren<QWidget*>()) {
            // Fields count whole: their line edits are theirs.
            if (qobject_cast<QAbstractSpinBox*>(control->parentWidget()) ||
                qobject_cast<QComboBox*>(control->parentWidget()))
                continue;
            if (!control->isVisible() ||
                !(qobject_cast<QLabel*>(control) || qobject_cast<QLineEdit*>(control) ||
                  qobject_cast<QAbstractSpinBox*>(control) || qobject_cast<QAbstractButton*>(control) ||
                  qobject_cast<QComboBox*>(control)))
                continue;
            const QRect r(control->mapTo(area->viewport(), QPoint(0, 0)), control->size());
            if (r.right() > visible.right() || r.left() < visible.left())
                faults << QStringLiteral("%1 \"%2\" (%3) spans x %4..%5 of 0..%6")
                              .arg(QString::fromLatin1(control->metaObject()->className()),
                                   control->property("text").toString(), control->objectName())
                              .arg(r.left())
                              .arg(r.right())
                              .arg(visible.right());
            if (r.bottom() > visible.bottom() && !area->verticalScrollBar()->isVisible())
                faults << QStringLiteral("\"%1\" below the visible part, no scroll bar")
                              .arg(control->property("text").toString());
        }
    }
    return faults;
}

// A status line: its whole text shown (wrapped lines given the height they
// need, a single line not cut) and all of it in view: inside `tab`, and not
// in a part of a scroll area scrolled away or below its visible part.
inline QString statusLineFault(QLabel* line, QWidget* tab)
{
    settleLayouts();
    if (!line || !line->isVisible())
        return QStringLiteral("status line not shown");
    const QString what = QStringLiteral("status line \"%1\"").arg(line->text());
    if (line->wordWrap()) {
        if (line->height() < line->heightForWidth(line->width()))
            return what + QStringLiteral(": %1 px high of %2").arg(line->height()).arg(line->heightForWidth(line->width()));
    } else if (const QString why = pixels::labelCut(line); !why.isEmpty()) {
        return what + QStringLiteral(": ") + why;
    }
    const QRect r(line->mapTo(tab, QPoint(0, 0)), line->size());
    if (!tab->rect().contains(r))
        return what + QStringLiteral(": outside the tab (%1,%2 %3x%4 in %5x%6)")
                          .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())
                          .arg(tab->width()).arg(tab->height());
    for (QWidget* up = line->parentWidget(); up && up != tab; up = up->parentWidget())
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
            const QRect inView(line->mapTo(area->viewport(), QPoint(0, 0)), line->size());
            if (!area->viewport()->rect().contains(inView))
                return what + QStringLiteral(": scrolled out of view");
        }
    return {};
}

// The points of curve `i` (main series, then overlays) in widget pixels.
inline QList<QPointF> curvePixels(const QList<double>& xs, const QList<double>& ys,
                                  const qarn::zandrel::gui::BarChartWidget* chart, const QRectF& plot)
{
    const auto v = chart->viewRange();
    QList<QPointF> out;
    for (qsizetype k = 0; k < std::min(xs.size(), ys.size()); ++k)
        if (std::isfinite(xs[k]) && std::isfinite(ys[k]))
            out << QPointF(chart->pixelFromValueX(xs[k], plot),
                           chart->pixelFromValueY(std::clamp(ys[k], v.yMin, v.yMax), plot));
    return out;
}

// A chart's legend inside the chart and over none of its curves (the lines
// between their points sampled every pixel or so).
inline QString legendFault(qarn::zandrel::gui::BarChartWidget* chart)
{
    const QRectF legend = chart->legendRect();
    if (legend.isEmpty())
        return {};
    const QString what = QStringLiteral("chart \"%1\" legend").arg(chart->yAxisLabel());
    if (!QRectF(chart->rect()).contains(legend))
        return what + QStringLiteral(" outside the chart");
    const QRectF plot = chart->plotRect();
    const QRectF inner = legend.adjusted(1, 1, -1, -1);
    const auto over = [&](const QList<QList<double>>& xs, const QList<QList<double>>& ys) {
        for (qsizetype i = 0; i < std::min(xs.size(), ys.size()); ++i) {
            const QList<QPointF> points = curvePixels(xs[i], ys[i], chart, plot);
            for (qsizetype k = 0; k + 1 < points.size(); ++k) {
                const QPointF a = points[k], b = points[k + 1];
                const int steps = std::clamp(int(std::hypot(b.x() - a.x(), b.y() - a.y())), 1, 2000);
                for (int t = 0; t <= steps; ++t) {
                    const QPointF at = a + (b - a) * (double(t) / steps);
                    // Inside the plot only: what lies outside is not drawn.
                    if (plot.contains(at) && inner.contains(at))
                        return i + 1;
                }
            }
            if (points.size() == 1 && plot.contains(points[0]) && inner.contains(points[0]))
                return i + 1;
        }
        return qsizetype(0);
    };
    if (const qsizetype n = over(chart->seriesXList(), chart->seriesYList()))
        return what + QStringLiteral(" over series %1").arg(n);
    return {};
}

// The Y title shown whole (in one or two lines) and each line within its band.
inline QString yTitleFault(qarn::zandrel::gui::BarChartWidget* chart)
{
    if (chart->yAxisLabel().isEmpty())
        return {};
    const QString shown = chart->shownYTitle();
    const QFontMetrics fm(chart->font());
    for (const QString& line : shown.split(QLatin1Char('\n')))
        if (fm.horizontalAdvance(line) > chart->yTitleRect().height())
            return QStringLiteral("Y title line \"%1\" longer than its band").arg(line);
    if (QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')) != chart->yAxisLabel())
        return QStringLiteral("Y title \"%1\" shown as \"%2\"").arg(chart->yAxisLabel(), shown);
    if (!chart->xAxisLabel().isEmpty() && chart->shownXTitle() != chart->xAxisLabel())
        return QStringLiteral("X title \"%1\" shown as \"%2\"").arg(chart->xAxisLabel(), chart->shownXTitle());
    return {};
}

}  // namespace qarn::shelltest::layout
