#include "DetachableTabWidget.hpp"

#include <QAction>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFont>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>

namespace qarn::zandrel::gui {

namespace {

// A floating pane holding one page taken out of a DetachableTabWidget.
// Both pointers are guarded: either object may be destroyed while the pane
// is open, and the pane must then neither touch it nor lose the page.
class DetachedDock : public QDockWidget {
public:
    DetachedDock(const QString& title, QWidget* parent, QWidget* detachedPage, DetachableTabWidget* tabOwner)
        : QDockWidget(title, parent), page(detachedPage), owner(tabOwner) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (page && owner) {
            // The page returns as the last tab, not at its old position.
            QWidget* returning = page;
            setWidget(nullptr);
            returning->setParent(nullptr);
            returning->setParent(owner);
            const int index = owner->addTab(returning, windowTitle());
            owner->setCurrentIndex(index);
        }
        // Without its tab widget the page stays the pane's child and goes
        // with it.
        page = nullptr;
        event->accept();
        deleteLater();
    }

private:
    QPointer<QWidget> page;
    QPointer<DetachableTabWidget> owner;
};

}  // namespace

DetachableTabWidget::DetachableTabWidget(QWidget* parent) : QTabWidget(parent) {
    setMovable(true);
    connect(this, &QTabWidget::tabBarDoubleClicked, this, &DetachableTabWidget::detachTab);

    QTabBar* bar = tabBar();
    bar->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(bar, &QWidget::customContextMenuRequested, this, [this, bar](const QPoint& pos) {
        const int index = bar->tabAt(pos);
        if (index < 0) return;
        // The menu runs its own event loop, in which this widget may be
        // destroyed (the window closing); both are guarded.
        QPointer<DetachableTabWidget> self(this);
        QPointer<QMenu> menu = new QMenu(this);
        QAction* detach = menu->addAction(tr("Open in dock pane"));
        const bool chosen = menu->exec(bar->mapToGlobal(pos)) == detach;
        if (!self) return;
        delete menu.data();
        if (chosen) detachTab(index);
    });

    addButton = new QToolButton(this);
    addButton->setText(QStringLiteral("+"));
    addButton->setToolTip(tr("New measurement"));
    addButton->setFocusPolicy(Qt::NoFocus);
    addButton->setFixedSize(30, 26);
    QFont font = addButton->font();
    font.setWeight(QFont::Bold);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() + 3.0);
    else
        font.setPixelSize(font.pixelSize() + 4);
    addButton->setFont(font);
    // The application style sheet pads every tool button 6 px by 12 px and
    // sets every widget's font size, outranking setFont: 4 px of this small
    // button were left for a glyph drawn at 10 pt. The button's own sheet
    // outranks the application's: the glyph gets the whole button, 3 pt
    // larger than the themes' 10 pt text.
    addButton->setStyleSheet(QStringLiteral("padding:0px; font-weight:700; font-size:13pt;"));
    connect(addButton, &QToolButton::clicked, this, &DetachableTabWidget::addRequested);

    connect(this, &QTabWidget::currentChanged, this, [this] { repositionAddButton(); });
    repositionAddButton();
}

void DetachableTabWidget::repositionAddButton() {
    if (!addButton) return;
    const QTabBar* bar = tabBar();
    int x = 6;
    int y = 4;
    if (bar && count() > 0) {
        const QRect last = bar->tabRect(count() - 1);
        x = bar->x() + last.right() + 6;
        y = bar->y() + (last.height() - addButton->height()) / 2;
    } else if (bar) {
        y = bar->y() + 2;
    }
    addButton->move(x, y);
    addButton->raise();
    addButton->show();
}

void DetachableTabWidget::detachTab(int index) {
    if (index < 0 || index >= count()) return;
    QWidget* page = widget(index);
    if (!page) return;

    const QString title = tabText(index);
    removeTab(index);
    page->setParent(nullptr);

    auto* mainWindow = qobject_cast<QMainWindow*>(window());
    auto* dock = new DetachedDock(title, mainWindow, page, this);
    dock->setObjectName(QStringLiteral("ExperimentDock"));
    dock->setAllowedAreas(Qt::AllDockWidgetAreas);
    dock->setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
                      QDockWidget::DockWidgetFloatable);
    dock->setWidget(page);
    dock->setMinimumSize(480, 360);
    const QSize hint = page->sizeHint();
    dock->resize(std::max(hint.width(), 760), std::max(hint.height(), 540));

    if (mainWindow) mainWindow->addDockWidget(Qt::RightDockWidgetArea, dock);
    dock->setFloating(true);
    dock->show();
    dock->raise();
    dock->activateWindow();
}

void DetachableTabWidget::reattach(QWidget* page, QString title) {
    if (!page) return;
    page->setParent(this);
    const int index = addTab(page, title);
    setCurrentIndex(index);
}

void DetachableTabWidget::resizeEvent(QResizeEvent* event) {
    QTabWidget::resizeEvent(event);
    repositionAddButton();
}

void DetachableTabWidget::showEvent(QShowEvent* event) {
    QTabWidget::showEvent(event);
    repositionAddButton();
}

void DetachableTabWidget::tabInserted(int index) {
    QTabWidget::tabInserted(index);
    repositionAddButton();
}

void DetachableTabWidget::tabRemoved(int index) {
    QTabWidget::tabRemoved(index);
    repositionAddButton();
}

}  // namespace qarn::zandrel::gui
