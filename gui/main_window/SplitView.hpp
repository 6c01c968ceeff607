#pragma once
// A window of its own that shows the live plots of several experiment tabs
// side by side or stacked. It borrows each tab's plot widget (the tab keeps
// drawing into it and shows a placeholder meanwhile) and gives it back when
// the pane is removed or the window is closed. A plot is always in exactly
// one place: in its tab, or in one pane here. GUI thread only.

#include <QList>
#include <QPointer>
#include <QWidget>

class QCloseEvent;
class QSplitter;

namespace qarn::zandrel::gui {

class ExperimentTab;

class SplitView : public QWidget {
    Q_OBJECT

public:
    struct Entry {
        QPointer<ExperimentTab> tab;   // null once the tab is destroyed
        QWidget* container = nullptr;  // the pane: header row and the plot
    };

    explicit SplitView(QWidget* parent = nullptr);
    // Plots still lent go back to tabs that still exist, so a tab that
    // outlives this window never refers to a plot destroyed with a pane.
    ~SplitView() override;

    SplitView(const SplitView&) = delete;
    SplitView& operator=(const SplitView&) = delete;

    // Adds a pane for the tab's plot and shows the window; nothing for a
    // null tab, a tab already shown or a tab with nothing to lend.
    void addExperiment(ExperimentTab* tab);
    // Removes one pane; an invalid index is ignored. With `returnPlot` a
    // tab that still exists gets its plot back.
    void removeEntry(int index, bool returnPlot);
    void returnAll();
    bool contains(ExperimentTab* tab) const;
    void toggleOrientation();

    // For tests and the window's own use.
    QSplitter* splitterWidget() const { return splitter; }
    const QList<Entry>& entryList() const { return entries; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QSplitter* splitter = nullptr;
    QList<Entry> entries;
};

}  // namespace qarn::zandrel::gui
