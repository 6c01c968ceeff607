// The configuration file ("last_config.json" and the File menu's saves and
// loads) and the exit with its "Save settings?" question.

#include "MainWindow.hpp"

#include "ConfigFile.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

const char* const kAskKey = "exit/askSaveExperiments";
const char* const kSaveKey = "exit/saveExperiments";

// These boxes name files and carry the reader's reasons: plain text, so a
// '<' or '&' in a path is shown as it is.
void plainWarning(QWidget* parent, const QString& title, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

QString MainWindow::defaultConfigPath() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    if (folder.isEmpty())
        folder = QDir::homePath();
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("last_config.json"));
}

// ---- collecting and applying --------------------------------------------------

QJsonObject MainWindow::collectUiConfig() const
{
    QJsonObject ui;
    ui.insert(QStringLiteral("theme"), themeName);
    ui.insert(QStringLiteral("geometry"), QString::fromLatin1(saveGeometry().toBase64()));
    ui.insert(QStringLiteral("currentTab"), experimentTabs ? experimentTabs->currentIndex() : -1);
    return ui;
}

QJsonArray MainWindow::collectExperimentsConfig() const
{
    QJsonArray out;
    if (!experimentTabs)
        return out;
    for (int i = 0; i < experimentTabs->count(); ++i) {
        auto* tab = qobject_cast<ExperimentTab*>(experimentTabs->widget(i));
        if (!tab)
            continue;
        out.append(configfile::entryOf(*tab));
    }
    return out;
}

void MainWindow::applyUiConfig(const QJsonObject& ui)
{
    if (ui.contains(QStringLiteral("theme")))
        applyTheme(ui.value(QStringLiteral("theme")).toString());
    if (ui.contains(QStringLiteral("geometry")))
        restoreGeometry(QByteArray::fromBase64(ui.value(QStringLiteral("geometry")).toString().toLatin1()));
    if (ui.contains(QStringLiteral("currentTab")) && experimentTabs) {
        const QJsonValue value = ui.value(QStringLiteral("currentTab"));
        // A value that is not a whole number counts as 0; a whole number
        // outside the tabs, however large, leaves the current tab.
        double number = 0.0;
        if (value.isDouble() && std::floor(value.toDouble()) == value.toDouble())
            number = value.toDouble();
        if (number >= 0.0 && number < static_cast<double>(experimentTabs->count()))
            experimentTabs->setCurrentIndex(static_cast<int>(number));
    }
}

void MainWindow::applyExperimentsConfig(const QJsonArray& experiments)
{
    // A running acquisition would lose its consumers: stop it as closing
    // the last consumer does; captureStopped returns the window to idle.
    const bool running = controller && controller->capturing.load();
    closeAllExperiments();
    if (running) {
        stopPending = true;
        acquisitionDetailLabel->setText(tr("stopping"));
        callStopCapture();
    }
    for (const QJsonValue& value : experiments) {
        if (ExperimentTab* tab = configfile::tabFromEntry(value.toObject()))
            addExperimentTab(tab);
    }
    updateActionStates();
}

// ---- files --------------------------------------------------------------------------

bool MainWindow::saveConfigFile(const QString& path, bool includeUi, bool includeExperiments)
{
    QJsonObject root;
    root.insert(QStringLiteral("version"), 1);
    if (includeUi)
        root.insert(QStringLiteral("ui"), collectUiConfig());
    if (includeExperiments)
        root.insert(QStringLiteral("experiments"), collectExperimentsConfig());
    return writeConfigFile(path, root);
}

bool MainWindow::writeConfigFile(const QString& path, const QJsonObject& root)
{
    const QByteArray bytes = configfile::bytesToWrite(root);
    if (bytes.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // QSaveFile::commit() renames the file into place even when its last
    // buffered bytes failed to reach the disk, so the write is flushed and
    // checked first; a failed save leaves the old file as it was.
    if (file.write(bytes) != bytes.size() || !file.flush() || file.error() != QFileDevice::NoError) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool MainWindow::loadConfigFile(const QString& path, QString* why)
{
    QJsonObject root;
    if (!configfile::read(path, root, why))
        return false;
    if (root.contains(QStringLiteral("experiments")))
        applyExperimentsConfig(root.value(QStringLiteral("experiments")).toArray());
    if (root.contains(QStringLiteral("ui")))
        applyUiConfig(root.value(QStringLiteral("ui")).toObject());
    return true;
}

void MainWindow::loadStartupConfig()
{
    const QString path = defaultConfigPath();
    if (!QFileInfo::exists(path))
        return;  // a first start
    QString why;
    if (loadConfigFile(path, &why))
        return;
    const QString aside = path + QStringLiteral(".refused");
    QFile::remove(aside);
    const bool moved = QFile::rename(path, aside);
    const QString text =
        moved ? tr("The saved configuration %1 was not loaded because %2. It was kept as %3; the program starts "
                   "with its defaults.")
                    .arg(path, why, aside)
              : tr("The saved configuration %1 was not loaded because %2. It could not be moved aside, so it will "
                   "be replaced when the program exits.")
                    .arg(path, why);
    // Once the window is up, not inside its construction.
    QTimer::singleShot(0, this, [this, text] {
        plainWarning(this, tr("Configuration refused"), text);
    });
}

// ---- File menu --------------------------------------------------------------------

namespace {

QString askSavePath(QWidget* parent, const QString& title, const QString& start)
{
    return QFileDialog::getSaveFileName(parent, title, start, QObject::tr("Configuration (*.json)"));
}

}  // namespace

void MainWindow::onSaveAll()
{
    const QString path = askSavePath(this, tr("Save configuration (all)"), defaultConfigPath());
    if (path.isEmpty())
        return;
    if (saveConfigFile(path, true, true))
        statusBar()->showMessage(tr("Saved configuration to %1").arg(path), 4000);
    else
        plainWarning(this, tr("Save configuration"), tr("Could not write %1").arg(path));
}

void MainWindow::onSaveUiConfig()
{
    const QString path = askSavePath(this, tr("Save UI configuration"), defaultConfigPath());
    if (path.isEmpty())
        return;
    if (saveConfigFile(path, true, false))
        statusBar()->showMessage(tr("Saved UI configuration to %1").arg(path), 4000);
    else
        plainWarning(this, tr("Save configuration"), tr("Could not write %1").arg(path));
}

void MainWindow::onSaveExperimentConfig()
{
    const QString path = askSavePath(this, tr("Save experiment configuration"), defaultConfigPath());
    if (path.isEmpty())
        return;
    if (saveConfigFile(path, false, true))
        statusBar()->showMessage(tr("Saved experiment configuration to %1").arg(path), 4000);
    else
        plainWarning(this, tr("Save configuration"), tr("Could not write %1").arg(path));
}

namespace {

// Whether `tab` shows results: a bar or curve point off zero on its main
// plot (a fresh tab draws its empty histogram as zeros).
bool holdsData(ExperimentTab* tab)
{
    const BarChartWidget* plot = tab ? tab->plotWidget() : nullptr;
    if (!plot)
        return false;
    const auto anyValue = [](const QList<double>& values) {
        return std::any_of(values.begin(), values.end(), [](double v) { return v != 0.0; });
    };
    if (anyValue(plot->barsYList()))
        return true;
    const QList<QList<double>>& series = plot->seriesYList();
    return std::any_of(series.begin(), series.end(), anyValue);
}

}  // namespace

bool MainWindow::confirmReplacingExperiments(const QString& path)
{
    bool data = false;
    bool logging = false;
    for (int i = 0; experimentTabs && i < experimentTabs->count(); ++i) {
        ExperimentTab* tab = experimentAt(i);
        data = data || holdsData(tab) || (tab && tab->isRunning());
        logging = logging || (tab && tab->isLogging());
    }
    const bool running = (controller && controller->capturing.load()) || runningConsumerCount() > 0;
    const bool recording = !recordingTabs.isEmpty() || logging;
    if (!data && !running && !recording)
        return true;
    QMessageBox box(QMessageBox::Question, tr("Replace the experiments?"),
                    tr("Loading %1 replaces the experiment tabs; the data they hold is discarded.").arg(path),
                    QMessageBox::Cancel, this);
    box.setTextFormat(Qt::PlainText);
    if (running || recording)
        box.setInformativeText(tr("The running acquisition stops and its recordings are closed."));
    QPushButton* load = box.addButton(tr("Load"), QMessageBox::AcceptRole);
    // Escape, the box's close button and Cancel keep everything as it is.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == load;
}

void MainWindow::onLoadConfig()
{
    const QString path = QFileDialog::getOpenFileName(this, tr("Load configuration"), defaultConfigPath(),
                                                      tr("Configuration (*.json)"));
    if (path.isEmpty())
        return;
    // A file that replaces the experiments is read first: a refused file
    // asks nothing and changes nothing.
    QJsonObject root;
    if (configfile::read(path, root) && root.contains(QStringLiteral("experiments")) &&
        !confirmReplacingExperiments(path))
        return;
    if (loadConfigFile(path))
        statusBar()->showMessage(tr("Loaded configuration from %1").arg(path), 4000);
    else
        plainWarning(this, tr("Load configuration"), tr("Could not load %1").arg(path));
}

// ---- exit ----------------------------------------------------------------------------

void MainWindow::closeEvent(QCloseEvent* event)
{
    bool save = true;
    {
        QSettings settings;
        const bool ask = settings.value(QLatin1String(kAskKey), true).toBool();
        save = settings.value(QLatin1String(kSaveKey), true).toBool();
        if (ask) {
            QMessageBox box(QMessageBox::Question, tr("Save settings?"),
                            tr("Save the current experiment settings before exiting?"),
                            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, this);
            QString more = tr("Saved settings are restored automatically next time.");
            if (controller && controller->capturing.load())
                more += QLatin1Char('\n') + tr("The running acquisition stops and its recordings are closed.");
            box.setInformativeText(more);
            box.setDefaultButton(QMessageBox::Yes);
            // Escape and the box's own close button are Cancel: the user
            // changed their mind, and nothing is written or stored.
            box.setEscapeButton(QMessageBox::Cancel);
            auto* dontAsk = new QCheckBox(tr("Don't ask again"), &box);
            box.setCheckBox(dontAsk);
            box.exec();
            if (box.clickedButton() != box.button(QMessageBox::Yes) &&
                box.clickedButton() != box.button(QMessageBox::No)) {
                event->ignore();
                return;
            }
            save = box.clickedButton() == box.button(QMessageBox::Yes);
            if (dontAsk->isChecked()) {
                QSettings store;
                store.setValue(QLatin1String(kAskKey), false);
                store.setValue(QLatin1String(kSaveKey), save);
            }
        }
    }
    const QString path = defaultConfigPath();
    if (save) {
        saveConfigFile(path, true, true);
    } else {
        // No means "not the current set": the experiments saved before stay
        // in the file for the next start; only the window's look is new.
        QJsonObject root;
        root.insert(QStringLiteral("version"), 1);
        root.insert(QStringLiteral("ui"), collectUiConfig());
        QJsonObject earlier;
        if (QFileInfo::exists(path) && configfile::read(path, earlier) &&
            earlier.contains(QStringLiteral("experiments")))
            root.insert(QStringLiteral("experiments"), earlier.value(QStringLiteral("experiments")));
        writeConfigFile(path, root);
    }
    QMainWindow::closeEvent(event);
}

}  // namespace qarn::zandrel::gui
