#pragma once
// The experiment tab widget: movable tabs, a "+" button just right of the
// last tab that asks for a new experiment, and tabs that can be taken out
// into floating dock panes (context menu or double-click). A dock pane puts
// its page back as the last tab when it closes.

#include <QString>
#include <QTabWidget>

class QResizeEvent;
class QShowEvent;
class QToolButton;

namespace qarn::zandrel::gui {

class DetachableTabWidget : public QTabWidget {
    Q_OBJECT

public:
    explicit DetachableTabWidget(QWidget* parent = nullptr);

signals:
    void addRequested();

public slots:
    // Moves the tab's page into a new floating dock pane; an index that
    // names no tab is ignored.
    void detachTab(int index);
    // Appends `page` as the current tab titled `title`; null is ignored.
    void reattach(QWidget* page, QString title);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void tabInserted(int index) override;
    void tabRemoved(int index) override;

private:
    void repositionAddButton();

    QToolButton* addButton = nullptr;
};

}  // namespace qarn::zandrel::gui
