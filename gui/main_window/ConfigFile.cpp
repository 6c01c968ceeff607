/*
 * Turns configuration bytes into a JSON object and back under one pair of bounds, and converts
 * single entries to experiment tabs and back. Reading from disk ends in the same parse as bytes in
 * memory, so both pass the same checks. A refusal is false plus an optional reason, and the
 * caller's root is assigned only after the last check, so it keeps its old content on failure.
 */
#include "ConfigFile.hpp"

#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "MainWindowText.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

namespace qarn::zandrel::gui::configfile {

namespace {

// The texts keep the main window's translation context (mainWindowTr): they
// end its "Configuration refused" sentence.
bool refuse(QString* why, const QString& text)
{
    if (why)
        *why = text;
    return false;
}

QString tooLarge()
{
    return mainWindowTr("it is larger than the limit of 16 MiB");
}

}  // namespace

bool parse(const QByteArray& bytes, QJsonObject& root, QString* why)
{
    // Checked before decoding, so oversized input costs no JSON parse.
    if (bytes.size() > kMaxBytes)
        return refuse(why, tooLarge());
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(why,
                      mainWindowTr("it is not valid JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return refuse(why, mainWindowTr("its top level is not a JSON object"));
    const QJsonObject object = document.object();
    // A missing "experiments" key, or one that is no array, converts to an empty array and passes
    // with size 0.
    const qsizetype experiments = object.value(QStringLiteral("experiments")).toArray().size();
    if (experiments > kMaxExperiments)
        return refuse(why, mainWindowTr("it holds %1 experiments, more than the limit of %2")
                               .arg(experiments)
                               .arg(kMaxExperiments));
    root = object;
    return true;
}

bool read(const QString& path, QJsonObject& root, QString* why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(why, mainWindowTr("it cannot be opened (%1)").arg(file.errorString()));
    // This only saves reading; the loop below holds the bound by itself when the reported size is
    // too small.
    if (file.size() > kMaxBytes)
        return refuse(why, tooLarge());
    // Read in pieces, so a small file costs no buffer of the bound's size; a
    // file that grows while it is read is cut at the bound plus one byte,
    // which parse refuses.
    QByteArray bytes;
    char piece[64 * 1024];
    while (bytes.size() <= kMaxBytes) {
        // With exactly 16777216 bytes held, one more is requested: if it arrives, the loop ends at
        // 16777217 and parse refuses; if not, n is 0 and the file is accepted.
        const qint64 n = file.read(piece, std::min<qint64>(sizeof piece, kMaxBytes + 1 - bytes.size()));
        if (n < 0)
            return refuse(why, mainWindowTr("it cannot be read (%1)").arg(file.errorString()));
        if (n == 0)
            break;
        bytes.append(piece, n);
    }
    return parse(bytes, root, why);
}

QByteArray bytesToWrite(const QJsonObject& root)
{
    if (root.value(QStringLiteral("experiments")).toArray().size() > kMaxExperiments)
        return {};
    QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // Measured on the final text, since indentation counts towards the limit. Empty is a clear
    // failure mark, as even an empty object serialises to braces.
    if (bytes.size() > kMaxBytes)
        return {};
    return bytes;
}

ExperimentTab* tabFromEntry(const QJsonObject& entry)
{
    // A missing or non-string type becomes an empty string, which matches no kind and gives null.
    ExperimentTab* tab = makeExperimentTab(entry.value(QStringLiteral("type")).toString());
    if (!tab)
        return nullptr;
    tab->loadConfig(entry.value(QStringLiteral("config")).toObject());
    tab->loadSharedConfig(entry.value(QStringLiteral("sharedConfig")).toObject());
    return tab;
}

QJsonObject entryOf(const ExperimentTab& tab)
{
    QJsonObject entry;
    // These three keys must stay the ones tabFromEntry looks up, or saved tabs would load with
    // empty settings or not at all.
    entry.insert(QStringLiteral("type"), tab.experimentType());
    entry.insert(QStringLiteral("config"), tab.saveConfig());
    entry.insert(QStringLiteral("sharedConfig"), tab.sharedConfig());
    return entry;
}

}  // namespace qarn::zandrel::gui::configfile
