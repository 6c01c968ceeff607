// Experiments in the main window: creating and adding tabs, and (to come)
// starting, pausing, stopping and feeding them from the controller.

#include "MainWindow.hpp"

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "Themes.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QListWidget>
#include <QVBoxLayout>

namespace qarn::zandrel::gui {

ExperimentTab* MainWindow::createExperiment(const QString& type)
{
    return makeExperimentTab(type);
}

void MainWindow::addExperimentTab(ExperimentTab* tab)
{
    if (!tab || !experimentTabs)
        return;
    // One number runs across all types: a first Counter tab becomes "Counter 1" and a Frequency
    // tab added next "Frequency 2".
    ++experimentCounter;
    const QString title = tr("%1 %2").arg(tab->experimentType(), QString::number(experimentCounter));
    // The tab's start, pause, stop, reset and split requests are connected
    // with the experiment orchestration.
    if (BarChartWidget* chart = tab->plotWidget())
        chart->setPlotOptions(paletteFor(themeName).name, chart->plotFontSize(), chart->plotLineThickness(),
                              chart->plotPenStyle());
    updateLogContext(tab);
    experimentTabs->addTab(tab, title);
    experimentTabs->setCurrentWidget(tab);
    // Held as a QPointer, so it turns null by itself if the tab is deleted.
    activeExperiment = tab;
    updateLogContext(tab);
    updateActionStates();
}

void MainWindow::onAddExperiment()
{
    // The dialog lives on the stack and owns its layout, list and buttons, so every return below
    // frees them. exec() blocks until it is closed, which keeps the reference captured by the
    // double-click handler valid.
    QDialog dialog(this);
    dialog.setWindowTitle(tr("New experiment"));
    dialog.resize(420, 310);
    auto* layout = new QVBoxLayout(&dialog);
    auto* list = new QListWidget(&dialog);
    for (const char* type : {"Counter", "Correlation", "Multi correlation", "Frequency", "Time tags"}) {
        auto* item = new QListWidgetItem(QString::fromLatin1(type), list);
        // The type name is stored apart from the visible text and is what createExperiment
        // receives. It has to match a known kind exactly, so a translation may change the label
        // but not this value.
        item->setData(Qt::UserRole, QString::fromLatin1(type));
    }
    // Preselects the first entry, so pressing OK at once creates a Counter.
    list->setCurrentRow(0);
    layout->addWidget(list);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // A double click acts as choosing the entry and pressing OK; the clicked item is then the
    // current one read below.
    connect(list, &QListWidget::itemDoubleClicked, &dialog, [&dialog](QListWidgetItem* item) {
        if (item && !item->data(Qt::UserRole).toString().isEmpty())
            dialog.accept();
    });
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QListWidgetItem* current = list->currentItem();
    // With no current item the type stays empty and nothing is created.
    const QString type = current ? current->data(Qt::UserRole).toString() : QString();
    if (type.isEmpty())
        return;
    // An unknown type yields null; then no tab is added and experimentCounter does not advance.
    if (ExperimentTab* tab = createExperiment(type)) {
        addExperimentTab(tab);
        updateActionStates();
    }
}

// ---- experiment orchestration: filled with the orchestration ------------

void MainWindow::closeExperimentTab(int index)
{
    Q_UNUSED(index);
}

void MainWindow::closeAllExperiments() {}

void MainWindow::startExperiment(ExperimentTab* tab)
{
    Q_UNUSED(tab);
}

void MainWindow::pauseExperiment(ExperimentTab* tab)
{
    Q_UNUSED(tab);
}

void MainWindow::cancelExperiment(ExperimentTab* tab)
{
    Q_UNUSED(tab);
}

void MainWindow::restartExperiment(ExperimentTab* tab)
{
    Q_UNUSED(tab);
}

void MainWindow::onCaptureError(QString message)
{
    Q_UNUSED(message);
}

void MainWindow::onCaptureStopped() {}

void MainWindow::onTagsBatch(QList<UiTimeTag> batch)
{
    Q_UNUSED(batch);
}

void MainWindow::onCounterSample(UiCounterSample sample)
{
    Q_UNUSED(sample);
}

void MainWindow::onCoincidenceSample(UiCoincidenceSample sample)
{
    Q_UNUSED(sample);
}

}  // namespace qarn::zandrel::gui
