// Measurement settings per experiment kind, the shared configuration that
// travels with the program's configuration file, the time-tag recording
// request, and the "Plot and Save Settings" dialog.

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonValue>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>

#include <functional>

namespace qarn::zandrel::gui {

namespace {

// Keeps a tab's log and time-tag recording settings in members that are filled once from
// QSettings, under a group named after the experiment type. Nearly every entry point goes through
// ensureSettingsLoaded() first; after that the members are the working copy, and changes are
// written back with savePersistentSettings(). Values reach the members from three sides: the
// stored settings, the shared JSON configuration and the dialog. Durations are whole seconds,
// where 0 means "off" or "no limit", and negative stored or configured values become 0. The
// settings group depends on experimentType(), so changing a tab's type string makes it read and
// write a different group.
int clampNonNegative(int value) { return value < 0 ? 0 : value; }

}  // namespace

// Builds the group name by keeping a-z and 0-9 of the lower-cased type and turning each run of
// other characters into one underscore, then stripping underscores at both ends. "Time tags" gives
// "time_tags"; "Rate (2)" becomes "rate_2_" and then "rate_2". Types that differ only in case or
// punctuation share one group. It calls a pure virtual method, so it must not be reached from the
// base constructor.
QString ExperimentTab::settingsKey() const {
    const QString lower = experimentType().toLower();
    QString key;
    // True while inside a run of replaced characters, so that " (" adds one underscore and not
    // two.
    bool gap = false;
    for (QChar c : lower) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) {
            key += c;
            gap = false;
        } else if (!gap) {
            key += QLatin1Char('_');
            gap = true;
        }
    }
    key = key.trimmed();
    while (key.startsWith(QLatin1Char('_'))) key.remove(0, 1);
    while (key.endsWith(QLatin1Char('_'))) key.chop(1);
    // A type without a single ASCII letter or digit leaves nothing after the stripping; the fixed
    // name keeps the group path from ending in an empty part.
    return key.isEmpty() ? QStringLiteral("measurement") : key;
}

// Asking for the folder has a side effect: it is created on disk. The folder beside the program
// comes first, and the per-user data location serves when that one cannot be made.
QString ExperimentTab::defaultLogDirectory() const {
    const QString besideProgram = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("logs"));
    // mkpath() also returns true when the folder already exists, so later calls return the same
    // path.
    if (QDir().mkpath(besideProgram)) return besideProgram;
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty()) base = QDir::homePath();
    const QString logs = QDir(base).filePath(QStringLiteral("logs"));
    QDir().mkpath(logs);
    return logs;
}

// Runs its body once per tab; later calls return at the flag, so values changed in memory are not
// overwritten by the stored ones. Code that sets these members must call this first, or a later
// first load would replace what it set.
void ExperimentTab::ensureSettingsLoaded() {
    if (settingsLoaded) return;
    settingsLoaded = true;
    QSettings settings;
    settings.beginGroup(QStringLiteral("measurement/%1").arg(settingsKey()));
    // Defaults are computed only when a key is absent: the default folder is
    // created on disk when it is asked for.
    auto text = [&](const QString& key, const std::function<QString()>& fallback) {
        // A key that is present with an empty value counts as present: the empty text is returned
        // and the fallback is not asked.
        return settings.contains(key) ? settings.value(key).toString() : fallback();
    };
    const auto defaultFolder = [this] { return defaultLogDirectory(); };
    dataLogDirectory = text(QStringLiteral("dataLogDirectory"), defaultFolder);
    // The format is stored as a word and held as 0 or 1. Only the exact text "binary" selects 1;
    // an absent or unknown word reads as CSV.
    dataLogFormat = settings.value(QStringLiteral("dataLogFormat"), QStringLiteral("csv")).toString() ==
                            QLatin1String("binary")
                        ? 1
                        : 0;
    // toInt() gives 0 for text that is no number, and the clamp turns -5 into 0, so a damaged
    // entry ends as "off".
    dataLogRotateSeconds = clampNonNegative(settings.value(QStringLiteral("dataLogRotateSeconds"), 0).toInt());
    dataLogMaximumDurationSeconds =
        clampNonNegative(settings.value(QStringLiteral("dataLogMaximumDurationSeconds"), 0).toInt());
    // Decides defaults only: recording starts enabled for this one kind, but a stored
    // timeTagsEnabled wins over it.
    const bool timeTagKind = experimentType() == QLatin1String("Time tags");
    timeTagsEnabled = settings.value(QStringLiteral("timeTagsEnabled"), timeTagKind).toBool();
    timeTagsDirectory = text(QStringLiteral("timeTagsDirectory"), [&]() -> QString {
        if (!timeTagKind) return defaultLogDirectory();
        // Older settings kept the Time tags folder in one top-level key.
        QSettings top;
        // Needs its own QSettings object, because `settings` has a group open and would look for
        // this key below measurement/.
        return top.contains(QStringLiteral("timeTags/outputFolder"))
                   ? top.value(QStringLiteral("timeTags/outputFolder")).toString()
                   : defaultLogDirectory();
    });
    timeTagsRotateSeconds = clampNonNegative(settings.value(QStringLiteral("timeTagsRotateSeconds"), 0).toInt());
    timeTagsMaximumDurationSeconds =
        clampNonNegative(settings.value(QStringLiteral("timeTagsMaximumDurationSeconds"), 0).toInt());
}

// Writes the whole set under the same group and key names that ensureSettingsLoaded() reads; a key
// renamed in one place must be renamed in the other.
void ExperimentTab::savePersistentSettings() const {
    // Before the load the members hold only their initial zeros and empty strings, and writing
    // those would wipe the stored settings.
    if (!settingsLoaded) return;  // defaults are never written by themselves
    QSettings settings;
    settings.beginGroup(QStringLiteral("measurement/%1").arg(settingsKey()));
    settings.setValue(QStringLiteral("dataLogDirectory"), dataLogDirectory);
    settings.setValue(QStringLiteral("dataLogFormat"), dataLogFormat == 1 ? QStringLiteral("binary") : QStringLiteral("csv"));
    settings.setValue(QStringLiteral("dataLogRotateSeconds"), dataLogRotateSeconds);
    settings.setValue(QStringLiteral("dataLogMaximumDurationSeconds"), dataLogMaximumDurationSeconds);
    settings.setValue(QStringLiteral("timeTagsEnabled"), timeTagsEnabled);
    settings.setValue(QStringLiteral("timeTagsDirectory"), timeTagsDirectory);
    settings.setValue(QStringLiteral("timeTagsRotateSeconds"), timeTagsRotateSeconds);
    settings.setValue(QStringLiteral("timeTagsMaximumDurationSeconds"), timeTagsMaximumDurationSeconds);
}

QJsonObject ExperimentTab::sharedConfig() const {
    // The load is lazy and fills members, hence the cast in a const method. A tab that was never
    // used thus still exports its stored settings and not the initial zeros.
    const_cast<ExperimentTab*>(this)->ensureSettingsLoaded();
    QJsonObject dataLog;
    dataLog.insert(QStringLiteral("directory"), dataLogDirectory);
    dataLog.insert(QStringLiteral("format"), dataLogFormat == 1 ? QStringLiteral("binary") : QStringLiteral("csv"));
    dataLog.insert(QStringLiteral("rotateSeconds"), dataLogRotateSeconds);
    dataLog.insert(QStringLiteral("maximumDurationSeconds"), dataLogMaximumDurationSeconds);
    QJsonObject recording;
    recording.insert(QStringLiteral("enabled"), timeTagsEnabled);
    recording.insert(QStringLiteral("directory"), timeTagsDirectory);
    recording.insert(QStringLiteral("rotateSeconds"), timeTagsRotateSeconds);
    recording.insert(QStringLiteral("maximumDurationSeconds"), timeTagsMaximumDurationSeconds);
    QJsonObject config;
    config.insert(QStringLiteral("dataLog"), dataLog);
    config.insert(QStringLiteral("timeTagRecording"), recording);
    return config;
}

// Merges the configuration into the current settings: a missing section or key leaves its value
// alone. {"dataLog": {"rotateSeconds": -5}} sets the log rotation to 0 and changes nothing else.
// The result is stored as this tab's persistent settings too.
void ExperimentTab::loadSharedConfig(const QJsonObject& config) {
    // Has to come before the merge: a load afterwards would overwrite the merged values, and
    // savePersistentSettings() does nothing until the load has happened.
    ensureSettingsLoaded();
    // toObject() returns an empty object for a missing or wrongly typed section, which the check
    // below then skips.
    const QJsonObject dataLog = config.value(QStringLiteral("dataLog")).toObject();
    if (!dataLog.isEmpty()) {
        if (dataLog.contains(QStringLiteral("directory")))
            dataLogDirectory = dataLog.value(QStringLiteral("directory")).toString();
        if (dataLog.contains(QStringLiteral("format")))
            dataLogFormat = dataLog.value(QStringLiteral("format")).toString() == QLatin1String("binary") ? 1 : 0;
        // QJsonValue::toInt() does not parse text: a number written as the string "60" gives 0, as
        // does a fraction such as 1.5.
        if (dataLog.contains(QStringLiteral("rotateSeconds")))
            dataLogRotateSeconds = clampNonNegative(dataLog.value(QStringLiteral("rotateSeconds")).toInt());
        if (dataLog.contains(QStringLiteral("maximumDurationSeconds")))
            dataLogMaximumDurationSeconds =
                clampNonNegative(dataLog.value(QStringLiteral("maximumDurationSeconds")).toInt());
    }
    const QJsonObject recording = config.value(QStringLiteral("timeTagRecording")).toObject();
    if (!recording.isEmpty()) {
        if (recording.contains(QStringLiteral("enabled")))
            timeTagsEnabled = recording.value(QStringLiteral("enabled")).toBool();
        if (recording.contains(QStringLiteral("directory")))
            timeTagsDirectory = recording.value(QStringLiteral("directory")).toString();
        if (recording.contains(QStringLiteral("rotateSeconds")))
            timeTagsRotateSeconds = clampNonNegative(recording.value(QStringLiteral("rotateSeconds")).toInt());
        if (recording.contains(QStringLiteral("maximumDurationSeconds")))
            timeTagsMaximumDurationSeconds =
                clampNonNegative(recording.value(QStringLiteral("maximumDurationSeconds")).toInt());
    }
    savePersistentSettings();
    // Both updates return at once when the toolbar has not been made, so a configuration can be
    // loaded before or after it.
    updateLogAction();
    updateTimeTagRecordAction();
}

bool ExperimentTab::timeTagRecordingEnabled() {
    ensureSettingsLoaded();
    return timeTagsEnabled;
}

QString ExperimentTab::timeTagRecordingDirectory() {
    ensureSettingsLoaded();
    return timeTagsDirectory;
}

// Blank input keeps the present folder; other input is trimmed and stored with the platform's
// separators.
void ExperimentTab::setTimeTagRecordingDirectory(const QString& directory) {
    ensureSettingsLoaded();
    if (!directory.trimmed().isEmpty()) timeTagsDirectory = QDir::toNativeSeparators(directory.trimmed());
    savePersistentSettings();
}

// Turns the settings into a request for one acquisition. While recording is disabled it returns a
// default-constructed config, before a path is made or a default folder created.
UiTimeTagRecordingConfig ExperimentTab::timeTagRecordingConfig() {
    ensureSettingsLoaded();
    UiTimeTagRecordingConfig config;
    if (!timeTagsEnabled) return config;
    // The folder can be blank here, since loadSharedConfig() takes an empty "directory" as it
    // comes; the default folder then stands in, without being stored as the setting.
    const QString folder = timeTagsDirectory.trimmed().isEmpty() ? defaultLogDirectory() : timeTagsDirectory;
    config.path = makeLogFilePath(folder, QStringLiteral("qntime"), 0);
    config.rotateSeconds = timeTagsRotateSeconds;
    config.maximumDurationSeconds = timeTagsMaximumDurationSeconds;
    return config;
}

// ---- "Plot and Save Settings" -------------------------------------------------------

namespace {

// Adding the two widgets to the row's layout makes the row their parent, so they are destroyed
// with it, whatever parent they were created with.
QWidget* folderRow(QWidget* parent, QLineEdit* edit, QPushButton* browse) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(edit, 1);
    layout->addWidget(browse);
    return row;
}

// Changes a copy of the label's own font, so family and size stay as they were.
QLabel* boldLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setWeight(QFont::Bold);  // 700
    label->setFont(font);
    return label;
}

// A minimum of 0 makes 0 a choice of its own, shown as "Off"; with a minimum of 1 the caller needs
// another control, here a check box, to express "no limit".
QSpinBox* secondsSpin(QWidget* parent, int minimum, int value, const QString& name) {
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(name);
    // The range must be set before the value: a new spin box ends at 99 and would cut 3600 down to
    // 99. Values above a week are shown as 604800, and OK then stores that.
    spin->setRange(minimum, 604800);  // one week
    spin->setSuffix(QStringLiteral(" s"));
    if (minimum == 0) spin->setSpecialValueText(ExperimentTab::tr("Off"));
    spin->setValue(value);
    return spin;
}

}  // namespace

// Fills a modal dialog from the chart and the settings, and copies the fields back only after OK
// and both folder checks. Cancel leaves the chart and the settings untouched. The dialog lives on
// the stack and owns its fields, so their values must be read before this method returns.
void ExperimentTab::showPlotSettings() {
    BarChartWidget* plot = plotWidget();
    if (!plot) return;
    ensureSettingsLoaded();

    QDialog dialog(this);
    dialog.setWindowTitle(tr("Plot and Save Settings"));
    auto* form = new QFormLayout(&dialog);

    auto* scheme = new QComboBox(&dialog);
    scheme->setObjectName(QStringLiteral("colorScheme"));
    // Scheme names are the chart's keys, not display texts: never translated.
    // Every scheme the chart knows is listed, so the one the theme gave it
    // ("Qarn", "Dark Modern") is shown as the one in force.
    scheme->addItem(QStringLiteral("Default"));
    scheme->addItems(BarChartWidget::colorSchemeNames());
    // An unlisted scheme gives -1, and the first entry is shown in its place.
    const int schemeIndex = scheme->findText(plot->colorScheme(), Qt::MatchExactly | Qt::MatchCaseSensitive);
    scheme->setCurrentIndex(schemeIndex < 0 ? 0 : schemeIndex);
    // Remembered for the comparison after OK. It also protects an unlisted scheme: the first entry
    // is shown for it, and leaving that entry alone keeps the chart's own name.
    const int shownSchemeIndex = scheme->currentIndex();
    form->addRow(tr("Color scheme"), scheme);

    auto* fontSize = new QSpinBox(&dialog);
    fontSize->setObjectName(QStringLiteral("fontSize"));
    fontSize->setRange(7, 28);
    fontSize->setSuffix(tr(" pt"));
    fontSize->setValue(plot->plotFontSize());
    form->addRow(tr("Font size"), fontSize);

    auto* thickness = new QDoubleSpinBox(&dialog);
    thickness->setObjectName(QStringLiteral("lineThickness"));
    thickness->setRange(0.5, 8.0);
    thickness->setDecimals(1);
    thickness->setSingleStep(0.25);
    thickness->setValue(plot->plotLineThickness());
    form->addRow(tr("Line thickness"), thickness);

    auto* lineStyle = new QComboBox(&dialog);
    lineStyle->setObjectName(QStringLiteral("lineStyle"));
    // The order is that of Qt::PenStyle from SolidLine (1) to DashDotDotLine (5), so row = style -
    // 1. Reordering the entries breaks the conversions in both directions.
    lineStyle->addItems({QStringLiteral("\u2014 solid"), QStringLiteral("- - dashed"), QStringLiteral(". dotted"),
                         QStringLiteral("-. dash-dot"), QStringLiteral("-.. dash-dot-dot")});
    const Qt::PenStyle pen = plot->plotPenStyle();
    // DotLine is 3 and selects row 2. Styles outside the dashed range, such as NoPen or
    // CustomDashLine, show as solid.
    lineStyle->setCurrentIndex(pen >= Qt::DashLine && pen <= Qt::DashDotDotLine ? int(pen) - 1 : 0);
    form->addRow(tr("Line style"), lineStyle);

    form->addRow(boldLabel(tr("Continuous data log"), &dialog));
    auto* logFolder = new QLineEdit(dataLogDirectory, &dialog);
    logFolder->setObjectName(QStringLiteral("dataLogFolder"));
    auto* logBrowse = new QPushButton(tr("Browse..."), &dialog);
    logBrowse->setObjectName(QStringLiteral("dataLogBrowse"));
    form->addRow(tr("Folder"), folderRow(&dialog, logFolder, logBrowse));
    auto* format = new QComboBox(&dialog);
    format->setObjectName(QStringLiteral("dataLogFormat"));
    // The item data carries the untranslated word that is read back after OK, so the visible text
    // can be translated freely.
    format->addItem(tr("CSV"), QStringLiteral("csv"));
    format->addItem(tr("Packed binary"), QStringLiteral("binary"));
    format->setCurrentIndex(dataLogFormat == 1 ? 1 : 0);
    form->addRow(tr("Format"), format);
    auto* logRotate = secondsSpin(&dialog, 0, dataLogRotateSeconds, QStringLiteral("dataLogRotate"));
    form->addRow(tr("New file after"), logRotate);
    auto* logLimit = new QCheckBox(tr("Limit log duration"), &dialog);
    logLimit->setObjectName(QStringLiteral("dataLogLimit"));
    // A stored maximum of 0 means no limit and shows as an unchecked box; the spin box beside it
    // cannot hold 0 and then shows 1.
    logLimit->setChecked(dataLogMaximumDurationSeconds >= 1);
    form->addRow(logLimit);
    auto* logMaximum =
        secondsSpin(&dialog, 1, qMax(1, dataLogMaximumDurationSeconds), QStringLiteral("dataLogMaximum"));
    // toggled() reports only later changes, so the initial state has to be set by hand.
    logMaximum->setEnabled(logLimit->isChecked());
    connect(logLimit, &QCheckBox::toggled, logMaximum, &QWidget::setEnabled);
    form->addRow(tr("Maximum duration"), logMaximum);

    // This section has no on/off switch: recording is enabled by the toolbar's record button, and
    // timeTagsEnabled is not changed by this dialog.
    form->addRow(boldLabel(tr("Complete time-tag recording"), &dialog));
    auto* tagFolder = new QLineEdit(timeTagsDirectory, &dialog);
    tagFolder->setObjectName(QStringLiteral("timeTagsFolder"));
    auto* tagBrowse = new QPushButton(tr("Browse..."), &dialog);
    tagBrowse->setObjectName(QStringLiteral("timeTagsBrowse"));
    form->addRow(tr("Folder"), folderRow(&dialog, tagFolder, tagBrowse));
    auto* tagRotate = secondsSpin(&dialog, 0, timeTagsRotateSeconds, QStringLiteral("timeTagsRotate"));
    form->addRow(tr("New file after"), tagRotate);
    auto* tagLimit = new QCheckBox(tr("Limit recording duration"), &dialog);
    tagLimit->setObjectName(QStringLiteral("timeTagsLimit"));
    tagLimit->setChecked(timeTagsMaximumDurationSeconds >= 1);
    form->addRow(tagLimit);
    auto* tagMaximum =
        secondsSpin(&dialog, 1, qMax(1, timeTagsMaximumDurationSeconds), QStringLiteral("timeTagsMaximum"));
    tagMaximum->setEnabled(tagLimit->isChecked());
    connect(tagLimit, &QCheckBox::toggled, tagMaximum, &QWidget::setEnabled);
    form->addRow(tr("Maximum duration"), tagMaximum);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    form->addRow(buttons);

    // An empty result means the folder choice was cancelled, and the typed text stays. The choice
    // goes only into the line edit; the setting changes after OK.
    auto browse = [this](QLineEdit* edit, const QString& caption) {
        const QString chosen = dialogs_->existingDirectory(this, caption, edit->text());
        if (!chosen.isEmpty()) edit->setText(QDir::toNativeSeparators(chosen));
    };
    // [=] copies the pointers and the browse helper into the handler; with the dialog as context,
    // the connection ends when the dialog does.
    connect(logBrowse, &QPushButton::clicked, &dialog,
            [=] { browse(logFolder, tr("Select data-log folder")); });
    connect(tagBrowse, &QPushButton::clicked, &dialog,
            [=] { browse(tagFolder, tr("Select time-tag output folder")); });

    if (dialogs_->exec(dialog) != QDialog::Accepted) return;

    // Both folder checks stand before the first assignment, so one blank folder rejects the whole
    // set, plot options included. The dialog has already closed by then, and the other entries are
    // dropped with it.
    if (logFolder->text().trimmed().isEmpty()) {
        dialogs_->warning(this, tr("Save settings"), tr("Select a log folder first."));
        return;
    }
    if (tagFolder->text().trimmed().isEmpty()) {
        dialogs_->warning(this, tr("Save settings"), tr("Select a time-tag output folder first."));
        return;
    }

    const int styleIndex = lineStyle->currentIndex();
    // The scheme changes only when the user picked another: OK pressed for
    // the log settings alone keeps the chart's colours as they are.
    const QString chosenScheme =
        scheme->currentIndex() == shownSchemeIndex ? plot->colorScheme() : scheme->currentText();
    // Reverses the row mapping: row 2 becomes PenStyle(3), DotLine, while row 0 or no selection
    // gives SolidLine.
    plot->setPlotOptions(chosenScheme, fontSize->value(), thickness->value(),
                         styleIndex >= 1 && styleIndex <= 4 ? Qt::PenStyle(styleIndex + 1) : Qt::SolidLine);
    dataLogDirectory = QDir::toNativeSeparators(logFolder->text().trimmed());
    dataLogFormat = format->currentData().toString() == QLatin1String("binary") ? 1 : 0;
    dataLogRotateSeconds = logRotate->value();
    // Unchecking the limit stores 0 and forgets the number: after 3600 with the box cleared, the
    // next opening shows 1.
    dataLogMaximumDurationSeconds = logLimit->isChecked() ? logMaximum->value() : 0;
    timeTagsDirectory = QDir::toNativeSeparators(tagFolder->text().trimmed());
    timeTagsRotateSeconds = tagRotate->value();
    timeTagsMaximumDurationSeconds = tagLimit->isChecked() ? tagMaximum->value() : 0;
    savePersistentSettings();
    // Comes after the assignments because the log button's tooltip names the file extension of the
    // format just chosen.
    updateLogAction();
    updateTimeTagRecordAction();
}

}  // namespace qarn::zandrel::gui
