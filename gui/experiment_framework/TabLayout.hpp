#pragma once
// The pieces every experiment tab's layout is built from: the titled plot
// cell with its own view toolbar, the settings column of titled form groups,
// the plots stacked over the measurement toolbar, the settings beside the
// plots, the status line and the redraw timer. A tab composes these and adds
// only what is its own (its controls, its charts, its splitter of cells).
// GUI thread only.

#include "StatusLine.hpp"

#include <QFormLayout>
#include <QLabel>
#include <QObject>
#include <QString>
#include <QTimer>

#include <initializer_list>
#include <type_traits>

class QDoubleSpinBox;
class QGroupBox;
class QSplitter;
class QToolBar;
class QVBoxLayout;
class QWidget;

namespace qarn::zandrel::gui {

class BarChartWidget;
class ExperimentTab;

// ---- plot cell ------------------------------------------------------------------

struct PlotCellOptions {
    // Object name of the title label, the role the style sheet draws it in:
    // "PageTitle" for a heading, "Muted" for a quiet caption.
    QString titleRole = QStringLiteral("PageTitle");
    // Pixels between the title, the chart and the view toolbar.
    int spacing = 2;
    // The chart's own "Drag zoom" / "Reset view" / "Axis..." bar below it.
    bool viewToolbar = true;
    // Tool tips on "Reset view" and "Axis..." as well as on "Drag zoom".
    bool viewToolTips = true;
};

// A titled cell holding `chart` (which it takes as a child) and, as the
// options say, its view toolbar. The chart takes the height left over.
QWidget* makePlotCell(BarChartWidget* chart, const QString& title, const PlotCellOptions& options = {});

// Appends the three view actions for `chart` to `bar`: "Drag zoom" (checkable,
// starting from the chart's box-zoom mode), "Reset view" and "Axis...".
// `allToolTips` false leaves the last two without a tool tip.
void addViewActions(QToolBar* bar, BarChartWidget* chart, bool allToolTips = true);

// ---- settings column ----------------------------------------------------------

struct SettingsColumn {
    QWidget* widget;
    QVBoxLayout* layout;  // no margins, 10 px between groups
};
SettingsColumn makeSettingsColumn();

// Adds `group` to `column` and returns the form inside it, labels right-aligned.
QFormLayout* addSettingsGroup(QVBoxLayout* column, QGroupBox* group,
                              QFormLayout::FieldGrowthPolicy growth = QFormLayout::ExpandingFieldsGrow);
QFormLayout* addSettingsGroup(QVBoxLayout* column, const QString& title);

// When a typed value reaches the spin box's valueChanged: at each keystroke,
// or once editing finishes (for settings whose change restarts a
// measurement).
enum class SpinEdits { EachKey, Finished };

// A decimal setting's spin box; its decimals are set before its range and
// value, which are therefore kept to those decimals.
QDoubleSpinBox* makeDecimalSpin(double min, double max, double step, int decimals, const QString& suffix,
                                double value, SpinEdits edits = SpinEdits::Finished);

// Lets `spin` be as narrow as the text of `sample` (a typical value) needs,
// where its range alone would ask room for its widest value ("-1000000.000
// ns"); a longer value scrolls inside the field. Kept as the font or style
// changes.
void narrowSpin(QDoubleSpinBox* spin, double sample);

// ---- the tab's frame -------------------------------------------------------------

// A column with `plots` over the tab's measurement toolbar and its stop
// note; the plots take the height. The column's layout is a QVBoxLayout.
QWidget* makePlotColumn(ExperimentTab& tab, QWidget* plots, bool withViewActions, bool withSplitAction = false);

// `settings` in a frameless, vertically scrolling area at least
// `minimumWidth` px wide, its content resized with it.
QWidget* inSettingsScrollArea(QWidget* settings, int minimumWidth);

// `settings` (the scroll area) over `lines` that stay in view however long
// the settings are: a status line telling of lost data must not scroll away.
QWidget* withLinesBelow(QWidget* settings, std::initializer_list<QWidget*> lines);

// Fills `tab` (which must have no layout yet) with `settings` beside
// `plots` in a horizontal splitter; the plots take the width the settings
// leave.
QSplitter* placeSettingsBesidePlots(QWidget* tab, QWidget* settings, QWidget* plots);

// ---- status line and redraw timer -------------------------------------------------

// A status text in the fixed-width font, so that figures keep their places
// from one text to the next. `Label` is QLabel, or StatusLine for a line
// that changes at every redraw. The object name, which may be a style role,
// is set before the style sheet polishes the line and sizes a StatusLine.
template <class Label = QLabel>
Label* makeStatusLine(const QString& text, const QString& objectName = {}) {
    auto* line = new Label;
    if (!objectName.isEmpty()) line->setObjectName(objectName);
    line->setStyleSheet(QStringLiteral("font-family: monospace;"));
    if constexpr (std::is_base_of_v<StatusLine, Label>)
        line->showText(text);
    else
        line->setText(text);
    return line;
}

// What a status line adds about the tag stream while it is not zero, each
// note after three spaces: tags the capture left out before display (its
// budget or back-pressure), by which counts and rates read low; and jumps
// of the stream's time that gates skipped instead of filling them with
// empty gates. Empty while both are zero.
QString tagStreamNotes(quint64 tagsLeftOut, quint64 timeJumpsSkipped);

// What a tab that divides by time says of the stream breaks it met: the
// instrument time they lost, which its rates (or g2) leave out of the time,
// after three spaces. Empty without breaks.
QString lostTimeNote(quint64 breaks, qint64 lostPs);

enum class Redraw {
    Periodic,    // fires every interval while started
    Coalescing,  // single shot: the first new result arms it, later ones wait for it
};

// Sets up a tab's redraw timer; the tab's start, stop and results start and
// stop it, never the set-up.
template <class Tab>
void setUpRedrawTimer(QTimer& timer, int intervalMs, Redraw kind, Tab* tab, void (Tab::*redraw)()) {
    timer.setSingleShot(kind == Redraw::Coalescing);
    timer.setInterval(intervalMs);
    QObject::connect(&timer, &QTimer::timeout, tab, redraw);
}

}  // namespace qarn::zandrel::gui
