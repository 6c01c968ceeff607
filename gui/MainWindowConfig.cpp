// The configuration file ("last_config.json" and File menu saves and
// loads) and the exit.

#include "MainWindow.hpp"

#include <QCloseEvent>
#include <QDir>
#include <QStandardPaths>

namespace qarn::zandrel::gui {

QString MainWindow::defaultConfigPath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("last_config.json"));
}

// ---- filled with the configuration persistence --------------------------

bool MainWindow::loadConfigFile(const QString& path)
{
    Q_UNUSED(path);
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
}

void MainWindow::onSaveAll() {}

void MainWindow::onSaveUiConfig() {}

void MainWindow::onSaveExperimentConfig() {}

void MainWindow::onLoadConfig() {}

}  // namespace qarn::zandrel::gui
