// A stand-in for the program's split view, doing with a tab's plot exactly
// what the split view does: borrow it when a tab is added and re-parent it
// into a pane; give it back when the entry is removed; when a tab is
// destroyed, drop its pane without giving anything back (the plot goes with
// the pane); when the view itself is destroyed, give every plot back first.
#pragma once

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QHBoxLayout>
#include <QList>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>

namespace tabs_test {

class SplitViewStandIn : public QWidget {
public:
    explicit SplitViewStandIn(QWidget* parent = nullptr) : QWidget(parent), layout_(new QHBoxLayout(this)) {}

    ~SplitViewStandIn() override {
        for (const Entry& e : entries_) {
            if (e.tab) e.tab->returnPlot();
        }
    }

    bool addTab(qarn::zandrel::gui::ExperimentTab* tab) {
        qarn::zandrel::gui::BarChartWidget* plot = tab->borrowPlot();
        if (!plot) return false;
        auto* pane = new QWidget(this);
        auto* paneLayout = new QVBoxLayout(pane);
        plot->setParent(pane);
        paneLayout->addWidget(plot);
        plot->show();
        layout_->addWidget(pane);
        entries_.append({tab, pane});
        connect(tab, &QObject::destroyed, this, [this, pane] { dropPane(pane); });
        return true;
    }

    void removeTab(qarn::zandrel::gui::ExperimentTab* tab) {
        for (qsizetype i = 0; i < entries_.size(); ++i) {
            if (entries_[i].tab != tab) continue;
            tab->returnPlot();
            disconnect(tab, nullptr, this, nullptr);
            delete entries_[i].pane;
            entries_.removeAt(i);
            return;
        }
    }

    int paneCount() const { return static_cast<int>(entries_.size()); }

private:
    struct Entry {
        QPointer<qarn::zandrel::gui::ExperimentTab> tab;
        QWidget* pane;
    };

    void dropPane(QWidget* pane) {
        for (qsizetype i = 0; i < entries_.size(); ++i) {
            if (entries_[i].pane != pane) continue;
            entries_.removeAt(i);
            delete pane;
            return;
        }
    }

    QHBoxLayout* layout_;
    QList<Entry> entries_;
};

}  // namespace tabs_test
