/*
 * Assembles the widgets around an experiment's charts and settings. The builders return widgets
 * that mostly have no parent yet; ownership passes to Qt's parent tree once the caller puts them
 * into a layout, scroll area or splitter. Settings go from a column into a scroll area, optionally
 * over fixed lines, and end beside the plots in a splitter. Two private helpers act after
 * building: one recomputes a spin box's minimum width, the other keeps a wrapped label's text
 * changes from laying out the column again. The note functions only format text.
 */
#include "TabLayout.hpp"

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QAction>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QEvent>
#include <QResizeEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QScrollArea>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace qarn::zandrel::gui {

namespace {

// Free functions have no tr() of their own, so every text here is looked up under the one context
// "TabLayout"; another context name would miss its translations.
QString layoutTr(const char* text) { return QCoreApplication::translate("TabLayout", text); }

// Keeps a narrowed spin box's minimum width to its sample's text in the
// spin box's current font and style.
class SpinNarrower : public QObject {
public:
    // The spin box is the parent, so the helper lives exactly as long as the widget it watches and
    // spin_ needs no null check.
    SpinNarrower(QDoubleSpinBox* spin, double sample) : QObject(spin), spin_(spin), sample_(sample) {
        spin->installEventFilter(this);
        apply();
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == spin_ && (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
                                 event->type() == QEvent::Polish))
            // After the spin box has taken the change (and dropped its
            // cached size hints).
            QMetaObject::invokeMethod(this, [this] { apply(); }, Qt::QueuedConnection);
        // The event is passed on unconsumed; the spin box still has to handle it before the queued
        // apply() measures.
        return QObject::eventFilter(watched, event);
    }

private:
    void apply() {
        // The width the spin box asks for less that of its widest value's
        // text, plus that of the sample's (as the spin box measures them).
        const QFontMetrics fm = spin_->fontMetrics();
        // Prefix and suffix are part of both measured texts, so they largely cancel in the
        // difference and the digits decide how much narrower the box gets.
        const auto advance = [&](double v) {
            QString s = spin_->textFromValue(v);
            s.truncate(18);
            return fm.horizontalAdvance(spin_->prefix() + s + spin_->suffix() + QLatin1Char(' '));
        };
        // Both ends are measured because the sign counts: -1000 is wider than 1000.
        const int widest = std::max(advance(spin_->minimum()), advance(spin_->maximum()));
        // With a hint of 120 px, a widest text of 90 and a sample of 50, the result is 80. The
        // hint does not include the minimum width set below, so repeated calls do not shrink the
        // box further.
        const int wanted = std::max(0, spin_->minimumSizeHint().width() - widest + advance(sample_));
        if (spin_->minimumWidth() != wanted) spin_->setMinimumWidth(wanted);
    }

    QDoubleSpinBox* spin_;
    double sample_;
};

// Holds a wrapped status line at the column's width, as high as its lines
// need, grown for more lines and shrunk only when the width changes. The
// line's new texts stop here: the column is laid out again only when the
// box grows, not at every redraw (which would move and repaint the tab's
// other widgets each time).
class WrappedLineBox : public QWidget {
public:
    // Takes the label over as its child. The Ignored width lets the column alone decide how wide
    // the box is; the height set here is provisional, and a resize to another width measures it
    // again.
    explicit WrappedLineBox(QLabel* line) : line_(line) {
        line->setParent(this);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(line->heightForWidth(std::max(width(), 1)));
    }

    // Reports the height already held, so a layout pass by itself never changes it.
    QSize sizeHint() const override { return {0, height()}; }

protected:
    bool event(QEvent* event) override {
        // A new text: the line's layout request comes here (no layout).
        if (event->type() == QEvent::LayoutRequest) fit(false);
        return QWidget::event(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        // Setting the height inside fit() can bring another resize event; its width is unchanged,
        // so it counts as no new width and cannot shrink the box or keep the two calling each
        // other.
        fit(event->oldSize().width() != width());
    }

private:
    void fit(bool newWidth) {
        const int need = line_->heightForWidth(width());
        // At 16 px a line, going from three lines to two at the same width needs 32 but keeps 48;
        // after a change of width it drops to 32.
        if (need > height() || (newWidth && need != height())) setFixedHeight(need);
        // No layout manages the label, so it has to be placed by hand whenever the box changes
        // size.
        if (line_->geometry() != rect()) line_->setGeometry(rect());
    }

    QLabel* line_;
};

}  // namespace

QWidget* makePlotCell(BarChartWidget* chart, const QString& title, const PlotCellOptions& options) {
    auto* cell = new QWidget;
    auto* layout = new QVBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(options.spacing);
    auto* label = new QLabel(title);
    label->setObjectName(options.titleRole);
    layout->addWidget(label, 0);
    layout->addWidget(chart, 1);
    if (options.viewToolbar) {
        auto* bar = new QToolBar(cell);
        bar->setIconSize(QSize(16, 16));
        bar->setMovable(false);
        bar->setFloatable(false);
        addViewActions(bar, chart, options.viewToolTips);
        layout->addWidget(bar, 0);
    }
    return cell;
}

void addViewActions(QToolBar* bar, BarChartWidget* chart, bool allToolTips) {
    QAction* zoom = bar->addAction(layoutTr("Drag zoom"));
    zoom->setCheckable(true);
    zoom->setChecked(chart->isBoxZoomMode());
    zoom->setToolTip(layoutTr("On: left-drag zooms the dominant axis (mostly horizontal = X, mostly vertical = Y). "
                        "Off: left-drag pans. Right-drag always pans."));
    // Connected after the initial setChecked, so taking over the chart's mode does not call back
    // into the chart.
    QObject::connect(zoom, &QAction::toggled, chart, &BarChartWidget::setBoxZoomMode);
    QAction* reset = bar->addAction(layoutTr("Reset view"));
    QObject::connect(reset, &QAction::triggered, chart, &BarChartWidget::resetView);
    QAction* axis = bar->addAction(layoutTr("Axis..."));
    QObject::connect(axis, &QAction::triggered, chart, &BarChartWidget::promptAxisLimits);
    // Without a tool tip of its own, an action shows its text as the tip.
    if (allToolTips) {
        reset->setToolTip(layoutTr("Fit all data (or double-click the plot)"));
        axis->setToolTip(layoutTr("Type in exact axis limits"));
    }
}

SettingsColumn makeSettingsColumn() {
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    return {widget, layout};
}

QFormLayout* addSettingsGroup(QVBoxLayout* column, QGroupBox* group, QFormLayout::FieldGrowthPolicy growth) {
    auto* form = new QFormLayout(group);
    form->setHorizontalSpacing(14);
    form->setVerticalSpacing(8);
    form->setContentsMargins(10, 8, 10, 10);
    form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    form->setFieldGrowthPolicy(growth);
    column->addWidget(group);
    return form;
}

QFormLayout* addSettingsGroup(QVBoxLayout* column, const QString& title) {
    return addSettingsGroup(column, new QGroupBox(title));
}

QDoubleSpinBox* makeDecimalSpin(double min, double max, double step, int decimals, const QString& suffix,
                                double value, SpinEdits edits) {
    auto* spin = new QDoubleSpinBox;
    // Range and value are rounded to the decimals in force: at the default of two, a minimum of
    // 0.001 would become 0.
    spin->setDecimals(decimals);
    spin->setRange(min, max);
    spin->setSingleStep(step);
    spin->setSuffix(suffix);
    spin->setValue(value);
    if (edits == SpinEdits::Finished) spin->setKeyboardTracking(false);
    return spin;
}

// The spin box owns the helper. A second call would add a second helper competing over the same
// minimum width, so call it once per spin box.
void narrowSpin(QDoubleSpinBox* spin, double sample) { new SpinNarrower(spin, sample); }

QWidget* makePlotColumn(ExperimentTab& tab, QWidget* plots, bool withViewActions, bool withSplitAction) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(plots, 1);
    layout->addWidget(tab.createMeasurementToolbar(column, withViewActions, withSplitAction), 0);
    layout->addWidget(tab.createStopNoteLine(column), 0);
    return column;
}

QWidget* inSettingsScrollArea(QWidget* settings, int minimumWidth) {
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Settings wider than the column (the pair tables in a window narrower
    // than the default) scroll sideways instead of being cut at the
    // splitter.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setMinimumWidth(minimumWidth);
    // The scroll area takes ownership of the settings; Qt expects their layout to be in place
    // before this call.
    scroll->setWidget(settings);
    return scroll;
}

QWidget* withLinesBelow(QWidget* settings, std::initializer_list<QWidget*> lines) {
    auto* side = new QWidget;
    auto* layout = new QVBoxLayout(side);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(settings, 1);
    for (QWidget* line : lines) {
        auto* label = qobject_cast<QLabel*>(line);
        // Wrapping is read once, here, so a label must be set to wrap before it is passed in.
        // Other widgets, and labels on a single line, go in directly.
        layout->addWidget(label && label->wordWrap() ? new WrappedLineBox(label) : line, 0);
    }
    return side;
}

QString tagStreamNotes(quint64 tagsLeftOut, quint64 timeJumpsSkipped) {
    QString notes;
    if (tagsLeftOut != 0) notes += QStringLiteral("   ") + layoutTr("tags left out: %1").arg(tagsLeftOut);
    if (timeJumpsSkipped != 0)
        notes += QStringLiteral("   ") + layoutTr("time jumps skipped: %1").arg(timeJumpsSkipped);
    return notes;
}

// The number of breaks alone decides whether there is a note. Picoseconds become milliseconds by
// 1e9, so 2500000000 ps reads 2.500 ms.
QString lostTimeNote(quint64 breaks, qint64 lostPs) {
    if (breaks == 0) return {};
    return QStringLiteral("   ") + layoutTr("lost in %1 stream break(s): %2 ms, left out of the time")
                                      .arg(breaks)
                                      .arg(static_cast<double>(lostPs) / 1e9, 0, 'f', 3);
}

QSplitter* placeSettingsBesidePlots(QWidget* tab, QWidget* settings, QWidget* plots) {
    auto* split = new QSplitter(Qt::Horizontal);
    split->addWidget(settings);
    split->addWidget(plots);
    // On a resize the settings keep their width and the plots absorb the difference.
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->addWidget(split, 1);
    return split;
}

}  // namespace qarn::zandrel::gui
