#include "SplitView.hpp"

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace qarn::zandrel::gui {

SplitView::SplitView(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(tr("Split view"));
    resize(960, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(6);
    auto* toolbar = new QToolBar(this);
    QAction* toggle = toolbar->addAction(tr("Horizontal / Vertical"));
    toggle->setToolTip(tr("Toggle between side-by-side and stacked layout"));
    connect(toggle, &QAction::triggered, this, &SplitView::toggleOrientation);
    layout->addWidget(toolbar);
    splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);
    layout->addWidget(splitter, 1);
}

SplitView::~SplitView()
{
    // The panes would die with the splitter below, taking the lent plots
    // along while their tabs (a docked one may outlive this window) still
    // point at them. Give each back first; the panes go at once, since no
    // event loop may run again to take a deferred deletion.
    while (!entries.isEmpty()) {
        const Entry entry = entries.takeFirst();
        if (entry.tab)
            entry.tab->returnPlot();
        delete entry.container;
    }
}

void SplitView::addExperiment(ExperimentTab* tab)
{
    if (!tab || contains(tab))
        return;
    BarChartWidget* plot = tab->borrowPlot();
    if (!plot)
        return;

    auto* container = new QWidget;
    auto* paneLayout = new QVBoxLayout(container);
    paneLayout->setContentsMargins(2, 2, 2, 2);
    paneLayout->setSpacing(2);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    // Titled as the tab is ("Time tags 2"), so that two panes of one kind
    // can be told apart; a tab never added to the window has its kind only.
    const QString tabTitle = tab->windowTitle();
    auto* title = new QLabel(tabTitle.isEmpty() ? tab->experimentType() : tabTitle, container);
    title->setObjectName(QStringLiteral("PageTitle"));
    header->addWidget(title);
    header->addStretch(1);
    auto* remove = new QPushButton(tr("Remove"), container);
    header->addWidget(remove);
    paneLayout->addLayout(header);
    plot->setParent(container);
    paneLayout->addWidget(plot, 1);
    plot->show();

    splitter->addWidget(container);
    entries.append(Entry{QPointer<ExperimentTab>(tab), container});

    const QPointer<ExperimentTab> guarded(tab);
    connect(remove, &QPushButton::clicked, this, [this, guarded] {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries[i].tab.data() == guarded.data()) {
                removeEntry(i, true);
                break;
            }
        }
        if (entries.isEmpty())
            hide();
    });
    // While `destroyed` is emitted the guarded pointer still holds the
    // dying tab, which is no ExperimentTab any more: the entry is found by
    // its pane, never by reading the pointer as a tab.
    connect(tab, &QObject::destroyed, this, [this, container] {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries[i].container == container || entries[i].tab.isNull()) {
                removeEntry(i, false);
                break;
            }
        }
        if (entries.isEmpty())
            hide();
    });

    show();
    raise();
    activateWindow();
}

void SplitView::removeEntry(int index, bool returnPlot)
{
    if (index < 0 || index >= entries.size())
        return;
    const Entry entry = entries.takeAt(index);
    if (returnPlot && entry.tab)
        entry.tab->returnPlot();
    if (entry.container) {
        entry.container->hide();
        entry.container->setParent(nullptr);
        entry.container->deleteLater();
    }
}

void SplitView::returnAll()
{
    while (!entries.isEmpty())
        removeEntry(0, true);
}

bool SplitView::contains(ExperimentTab* tab) const
{
    for (const Entry& entry : entries) {
        if (entry.tab.data() == tab)
            return true;
    }
    return false;
}

void SplitView::toggleOrientation()
{
    splitter->setOrientation(splitter->orientation() == Qt::Horizontal ? Qt::Vertical : Qt::Horizontal);
}

void SplitView::closeEvent(QCloseEvent* event)
{
    returnAll();
    event->accept();
}

}  // namespace qarn::zandrel::gui
