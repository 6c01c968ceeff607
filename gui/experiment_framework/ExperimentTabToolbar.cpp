// The measurement toolbar and the three file actions behind its save and load
// buttons.

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"
#include "TabLayout.hpp"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPalette>
#include <QPen>
#include <QPixmap>
#include <QPolygonF>
#include <QSaveFile>
#include <QToolBar>

#include <algorithm>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

// Plot files larger than this are refused before they are read.
constexpr qint64 kMaxPlotFileBytes = 268'435'456;  // 256 MiB

// The tool bar's glyphs, drawn at every paint in the application palette's
// button text colour (its disabled colour for a disabled action), so they
// follow the theme in force: Fusion's fixed pixmaps are near-black media
// symbols, unreadable on the dark toolbars, or pale pictures lost on the
// bright ones, and its disabled versions of them vanish on black or look
// enabled.
enum class Glyph { Play, Pause, Stop, Reset, SaveImage, SaveData, Load, Record, Settings };

class GlyphIconEngine : public QIconEngine {
public:
    explicit GlyphIconEngine(Glyph glyph) : glyph_(glyph) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        const QPalette palette = QGuiApplication::palette();
        const QColor ink = palette.color(mode == QIcon::Disabled ? QPalette::Disabled : QPalette::Active,
                                         QPalette::ButtonText);
        // Drawn in a unit square centred in `rect`.
        const double side = std::min(rect.width(), rect.height());
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, true);
        painter->translate(rect.x() + (rect.width() - side) / 2.0, rect.y() + (rect.height() - side) / 2.0);
        painter->scale(side, side);
        painter->setPen(Qt::NoPen);
        painter->setBrush(ink);
        switch (glyph_) {
        case Glyph::Play:
            painter->drawPolygon(QPolygonF{QPointF(0.24, 0.14), QPointF(0.86, 0.5), QPointF(0.24, 0.86)});
            break;
        case Glyph::Pause:
            painter->drawRect(QRectF(0.2, 0.16, 0.22, 0.68));
            painter->drawRect(QRectF(0.58, 0.16, 0.22, 0.68));
            break;
        case Glyph::Stop:
            painter->drawRect(QRectF(0.18, 0.18, 0.64, 0.64));
            break;
        case Glyph::Reset: {
            // An open circle turning clockwise, its arrow head at the top.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.12, Qt::SolidLine, Qt::FlatCap));
            painter->drawArc(QRectF(0.2, 0.2, 0.6, 0.6), 110 * 16, 290 * 16);
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawPolygon(QPolygonF{QPointF(0.42, 0.03), QPointF(0.66, 0.21), QPointF(0.42, 0.37)});
            break;
        }
        case Glyph::SaveImage:
            // A disk: its outline, the shutter and the label.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.09, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawRect(QRectF(0.16, 0.16, 0.68, 0.68));
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawRect(QRectF(0.32, 0.16, 0.34, 0.22));
            painter->drawRect(QRectF(0.3, 0.56, 0.4, 0.28));
            break;
        case Glyph::SaveData:
            // A page with its corner folded.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.09, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawPolygon(QPolygonF{QPointF(0.22, 0.1), QPointF(0.58, 0.1), QPointF(0.78, 0.3),
                                           QPointF(0.78, 0.9), QPointF(0.22, 0.9)});
            painter->drawPolyline(QPolygonF{QPointF(0.58, 0.1), QPointF(0.58, 0.3), QPointF(0.78, 0.3)});
            painter->drawLine(QPointF(0.36, 0.56), QPointF(0.64, 0.56));
            painter->drawLine(QPointF(0.36, 0.72), QPointF(0.64, 0.72));
            break;
        case Glyph::Load:
            // A folder.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.09, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawPolygon(QPolygonF{QPointF(0.1, 0.2), QPointF(0.38, 0.2), QPointF(0.48, 0.3),
                                           QPointF(0.9, 0.3), QPointF(0.9, 0.82), QPointF(0.1, 0.82)});
            painter->drawLine(QPointF(0.1, 0.42), QPointF(0.9, 0.42));
            break;
        case Glyph::Record:
            // A drive: its case, a slot and the activity light.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(ink, 0.09, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
            painter->drawRect(QRectF(0.1, 0.3, 0.8, 0.4));
            painter->drawLine(QPointF(0.22, 0.5), QPointF(0.5, 0.5));
            painter->setPen(Qt::NoPen);
            painter->setBrush(ink);
            painter->drawEllipse(QPointF(0.72, 0.5), 0.08, 0.08);
            break;
        case Glyph::Settings:
            // Three sliders on their tracks.
            painter->setPen(QPen(ink, 0.08, Qt::SolidLine, Qt::RoundCap));
            for (const double y : {0.22, 0.5, 0.78})
                painter->drawLine(QPointF(0.1, y), QPointF(0.9, y));
            painter->setPen(Qt::NoPen);
            for (const QPointF knob : {QPointF(0.62, 0.22), QPointF(0.32, 0.5), QPointF(0.7, 0.78)})
                painter->drawRect(QRectF(knob.x() - 0.08, knob.y() - 0.12, 0.16, 0.24));
            break;
        }
        painter->restore();
    }

    // QIconEngine's own pixmap leaves the pixels under the glyph as the
    // allocation found them.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        }
        return QPixmap::fromImage(std::move(image));
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(glyph_); }

private:
    Glyph glyph_;
};

QAction* addGlyphAction(QToolBar* bar, Glyph glyph, const QString& tooltip) {
    QAction* action = bar->addAction(QIcon(new GlyphIconEngine(glyph)), QString());
    action->setToolTip(tooltip);
    return action;
}

// QSaveFile::commit() of this Qt renames the file into place even when the
// last buffered bytes could not be written (a full disk): flush first and
// check, so that a truncated file never replaces the earlier one.
bool commitChecked(QSaveFile& file) {
    if (!file.flush() || file.error() != QFileDevice::NoError) return false;
    return file.commit();
}

}  // namespace

QToolBar* ExperimentTab::createMeasurementToolbar(QWidget* parent, bool withViewActions, bool withSplitAction) {
    ensureSettingsLoaded();
    auto* bar = new QToolBar(parent);
    bar->setObjectName(QStringLiteral("MeasurementToolBar"));
    bar->setIconSize(QSize(18, 18));
    bar->setMovable(false);
    bar->setFloatable(false);

    playAction = addGlyphAction(bar, Glyph::Play, tr("Play (resumes after Pause, starts fresh after Stop)"));
    connect(playAction, &QAction::triggered, this, &ExperimentTab::startRequested);
    pauseAction = addGlyphAction(bar, Glyph::Pause, tr("Pause (keeps data; Play resumes)"));
    connect(pauseAction, &QAction::triggered, this, &ExperimentTab::pauseRequested);
    stopAction = addGlyphAction(bar, Glyph::Stop, tr("Stop (Play starts a fresh acquisition)"));
    connect(stopAction, &QAction::triggered, this, &ExperimentTab::cancelRequested);
    resetAction = addGlyphAction(bar, Glyph::Reset,
                                 tr("Reset measurement (clear displayed accumulators without stopping the stream)"));
    connect(resetAction, &QAction::triggered, this, &ExperimentTab::restartRequested);
    bar->addSeparator();

    QAction* save = addGlyphAction(bar, Glyph::SaveImage, tr("Save plot image"));
    connect(save, &QAction::triggered, this, &ExperimentTab::saveImage);
    QAction* saveData = addGlyphAction(bar, Glyph::SaveData, tr("Save displayed plot data"));
    connect(saveData, &QAction::triggered, this, &ExperimentTab::saveDisplayedDataCsv);
    QAction* load = addGlyphAction(bar, Glyph::Load, tr("Load saved plot data"));
    connect(load, &QAction::triggered, this, &ExperimentTab::loadDisplayedData);

    recordTimeTagsAction = addGlyphAction(bar, Glyph::Record, QString());
    recordTimeTagsAction->setCheckable(true);
    recordTimeTagsAction->setChecked(timeTagsEnabled);
    connect(recordTimeTagsAction, &QAction::triggered, this, [this](bool checked) {
        timeTagsEnabled = checked;
        savePersistentSettings();
        updateTimeTagRecordAction();
    });

    if (supportsLogging()) {
        logAction = bar->addAction(tr("Start log"));
        logAction->setToolTip(tr("Start writing a continuous log for this measurement"));
        connect(logAction, &QAction::triggered, this, [this] {
            if (isLogging()) {
                stopLog();
            } else {
                ensureSettingsLoaded();
                startLogInDirectory(dataLogDirectory);
            }
        });
    }

    QAction* settings = addGlyphAction(bar, Glyph::Settings, tr("Plot settings"));
    connect(settings, &QAction::triggered, this, &ExperimentTab::showPlotSettings);

    BarChartWidget* plot = plotWidget();
    if (plot && (withViewActions || withSplitAction)) {
        auto* spacer = new QWidget(bar);
        spacer->setObjectName(QStringLiteral("ToolBarSpacer"));
        spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        bar->addWidget(spacer);
        bar->addSeparator();
        if (withViewActions) addViewActions(bar, plot);
        if (withSplitAction) {
            QAction* split = bar->addAction(tr("Split"));
            split->setToolTip(tr("Show this plot in the split view (multiple plots side by side)"));
            connect(split, &QAction::triggered, this, &ExperimentTab::splitRequested);
        }
    }

    running = false;
    playAction->setEnabled(true);
    pauseAction->setEnabled(false);
    stopAction->setEnabled(true);
    resetAction->setEnabled(true);
    recordTimeTagsAction->setEnabled(true);
    updateLogAction();
    updateTimeTagRecordAction();
    return bar;
}

void ExperimentTab::updateLogAction() {
    if (!logAction) return;
    const QString ext = dataLogFormat == 1 ? QStringLiteral("qarnlog") : QStringLiteral("csv");
    if (isLogging()) {
        logAction->setText(tr("Stop log"));
        logAction->setToolTip(tr("Stop writing the current .%1 log").arg(ext));
    } else {
        logAction->setText(tr("Start log"));
        logAction->setToolTip(tr("Start writing a continuous .%1 log for this measurement").arg(ext));
    }
}

void ExperimentTab::updateTimeTagRecordAction() {
    if (!recordTimeTagsAction) return;
    {
        const QSignalBlocker block(recordTimeTagsAction);
        recordTimeTagsAction->setChecked(timeTagsEnabled);
    }
    recordTimeTagsAction->setToolTip(timeTagsEnabled
                                         ? tr("Complete time-tag recording enabled for the next acquisition")
                                         : tr("Complete time-tag recording disabled for the next acquisition"));
}

// ---- image ------------------------------------------------------------------------

void ExperimentTab::saveImage() {
    if (!plotWidget()) return;
    const QString png = tr("PNG image (*.png)");
    QString chosen;
    QString path = dialogs_->saveFileName(this, tr("Save Plot Image"), png + QStringLiteral(";;") +
                                                                           tr("JPEG image (*.jpg *.jpeg)"), &chosen);
    if (path.isEmpty()) return;
    // The format follows the suffix; a name without one takes the chosen
    // format's (PNG when the dialog reported none).
    if (QFileInfo(path).suffix().isEmpty())
        path += chosen.isEmpty() || chosen == png ? QStringLiteral(".png") : QStringLiteral(".jpg");
    saveImageTo(path);
}

bool ExperimentTab::saveImageTo(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    const QPixmap pixmap = plot->grab();
    // Written beside the target and renamed over it only when complete, so a
    // failed save leaves the earlier file as it was.
    QSaveFile file(path);
    const QByteArray format = QFileInfo(path).suffix().toLower().toLatin1();
    QString reason;
    if (!QImageWriter::supportedImageFormats().contains(format)) {
        reason = format.isEmpty() ? tr("the name has no suffix naming an image format (.png, .jpg)")
                                  : tr("no image format is known for the suffix \".%1\"").arg(QString::fromLatin1(format));
    } else if (!file.open(QIODevice::WriteOnly)) {
        reason = file.errorString();
    } else if (!pixmap.save(&file, format.constData())) {
        // QPixmap::save does not say why; a failed write leaves the file's
        // own error, an encoder failure none.
        reason = file.error() != QFileDevice::NoError ? file.errorString() : tr("the image could not be encoded");
    } else if (!commitChecked(file)) {
        reason = file.errorString();
    }
    if (!reason.isEmpty()) {
        file.cancelWriting();
        dialogs_->warning(this, tr("Save failed"),
                          tr("Could not write image file %1: %2.").arg(QDir::toNativeSeparators(path), reason));
        return false;
    }
    return true;
}

// ---- plot data --------------------------------------------------------------------------

void ExperimentTab::saveDisplayedDataCsv() {
    if (!plotWidget()) return;
    ensureSettingsLoaded();
    const bool binary = dataLogFormat == 1;
    QString path = dialogs_->saveFileName(this, tr("Save Displayed Data"),
                                          binary ? tr("QARN plot data (*.qrnplot)") : tr("CSV file (*.csv)"));
    if (path.isEmpty()) return;
    if (QFileInfo(path).suffix().isEmpty()) path += binary ? QStringLiteral(".qrnplot") : QStringLiteral(".csv");
    saveDisplayedDataTo(path);
}

bool ExperimentTab::saveDisplayedDataTo(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    ensureSettingsLoaded();
    // The format follows the data log format setting, whatever the suffix.
    const QByteArray data = dataLogFormat == 1 ? plot->toBinary() : plot->toCsv().toUtf8();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        dialogs_->warning(this, tr("Save failed"), tr("Could not open data file for writing."));
        return false;
    }
    if (file.write(data) != data.size() || !commitChecked(file)) {
        file.cancelWriting();
        dialogs_->warning(this, tr("Save failed"), tr("Could not write plot data."));
        return false;
    }
    if (!plot->withinLoadLimits()) {
        dialogs_->information(this, tr("Save Displayed Data"),
                              tr("Plot data saved. It holds more than 5,000,000 points, so this program cannot "
                                 "load it back."));
    }
    return true;
}

void ExperimentTab::loadDisplayedData() {
    if (!plotWidget()) return;
    const QString path =
        dialogs_->openFileName(this, tr("Load Plot Data"),
                               tr("QARN plot data (*.qrnplot);;CSV plot data (*.csv);;All files (*)"));
    if (path.isEmpty()) return;
    loadDisplayedDataFrom(path);
}

bool ExperimentTab::loadDisplayedDataFrom(const QString& path) {
    BarChartWidget* plot = plotWidget();
    if (!plot) return false;
    // A device or a named pipe reports no size and may never end (or, for
    // a pipe, block the open until a writer comes): only regular files load.
    const QString notRegular = tr("The selected file is not a regular file.");
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        dialogs_->warning(this, tr("Load failed"), notRegular);
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        dialogs_->warning(this, tr("Load failed"), tr("Could not open the selected data file."));
        return false;
    }
    if (file.isSequential()) {
        dialogs_->warning(this, tr("Load failed"), notRegular);
        return false;
    }
    const QString tooLarge = tr("The selected plot file is too large.");
    if (file.size() > kMaxPlotFileBytes) {
        dialogs_->warning(this, tr("Load failed"), tooLarge);
        return false;
    }
    // The size read above bounds nothing (the file may grow meanwhile): at
    // most one byte past the cap is read.
    const QByteArray bytes = file.read(kMaxPlotFileBytes + 1);
    if (bytes.size() > kMaxPlotFileBytes) {
        dialogs_->warning(this, tr("Load failed"), tooLarge);
        return false;
    }
    QString error;
    bool ok;
    if (QFileInfo(path).suffix().compare(QLatin1String("qrnplot"), Qt::CaseInsensitive) == 0 ||
        bytes.startsWith("QARNPLT")) {
        ok = plot->loadBinary(bytes, &error);
    } else {
        ok = plot->loadCsv(QString::fromUtf8(bytes), &error);
    }
    if (!ok) {
        dialogs_->warning(this, tr("Load failed"),
                          error.isEmpty() ? tr("The selected file is not valid plot data.") : error);
    }
    return ok;
}

}  // namespace qarn::zandrel::gui
