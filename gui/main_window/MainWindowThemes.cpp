// View > Theme: the five themes and how one is applied to the whole
// application and to the experiment charts.

#include "MainWindow.hpp"

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentTab.hpp"
#include "Themes.hpp"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

namespace qarn::zandrel::gui {

void MainWindow::buildThemeMenu()
{
    QMenu* view = menuBar()->addMenu(tr("&View"));
    QMenu* themes = view->addMenu(tr("&Theme"));
    themeActions = new QActionGroup(this);
    themeActions->setExclusive(true);
    for (const QString& name : themeNames()) {
        QAction* action = themes->addAction(name);  // theme names are not translated
        action->setCheckable(true);
        action->setChecked(name == themeName);
        action->setData(name);
        themeActions->addAction(action);
        connect(action, &QAction::triggered, this, [this, name] { applyTheme(name); });
    }
}

void MainWindow::applyTheme(const QString& name)
{
    // Kept as given, also a name no palette knows: it is what the
    // configuration file saves again.
    themeName = name;
    const ThemePalette palette = paletteFor(name);
    QApplication::setPalette(applicationPalette(palette));
    qApp->setStyleSheet(themeStyleSheet(palette));

    if (themeActions) {
        // An exclusive group cannot uncheck its checked entry by itself.
        themeActions->setExclusive(false);
        for (QAction* action : themeActions->actions())
            action->setChecked(action->data().toString() == name);
        themeActions->setExclusive(true);
    }

    if (!experimentTabs)
        return;
    for (int i = 0; i < experimentTabs->count(); ++i)
        if (auto* tab = qobject_cast<ExperimentTab*>(experimentTabs->widget(i)))
            applyChartScheme(tab, palette.name);
}

void MainWindow::applyChartScheme(ExperimentTab* tab, const QString& scheme)
{
    // Every chart of the tab, not only its main one: a count histogram in
    // other colours than the count trace beside it read as other channels.
    // Each keeps its own font size, line thickness and pen style.
    QList<BarChartWidget*> charts = tab->findChildren<BarChartWidget*>();
    if (BarChartWidget* main = tab->plotWidget(); main && !charts.contains(main))
        charts.append(main);  // lent to the split view
    for (BarChartWidget* chart : charts)
        chart->setPlotOptions(scheme, chart->plotFontSize(), chart->plotLineThickness(), chart->plotPenStyle());
}

void MainWindow::applyStyle()
{
    applyTheme(themeName);
}

}  // namespace qarn::zandrel::gui
