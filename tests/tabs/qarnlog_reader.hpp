// A test-only reader of binary measurement logs ("QARNLOG"), written with
// QDataStream of version 20 (Qt 6.0), little-endian, so that the log's own
// hand-made encoding is checked against Qt's serialisation.
#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QString>

namespace tabs_test {

struct QarnLogRecord {
    qint32 n = 0;               // > 0 row, -1 snapshot
    QList<QString> fields;      // row
    QString time;               // snapshot
    QByteArray plot;            // snapshot
};

struct QarnLog {
    bool ok = false;            // magic, version and every record read cleanly
    QString error;
    qint32 version = 0;
    QString experiment, started, device, serial, source, transport;
    QByteArray settings;
    QList<QString> header;
    QList<QarnLogRecord> records;
    bool ended = false;         // the end marker n = 0 was read
    qint64 trailingBytes = 0;   // bytes after the end marker
};

inline QarnLog readQarnLog(const QByteArray& bytes) {
    QarnLog log;
    if (!bytes.startsWith("QARNLOG")) {
        log.error = QStringLiteral("magic");
        return log;
    }
    QDataStream in(bytes.mid(7));
    in.setVersion(QDataStream::Qt_6_0);
    in.setByteOrder(QDataStream::LittleEndian);
    in >> log.version >> log.experiment >> log.started >> log.device >> log.serial >> log.source >> log.transport >>
        log.settings >> log.header;
    if (in.status() != QDataStream::Ok) {
        log.error = QStringLiteral("header");
        return log;
    }
    while (!in.atEnd()) {
        QarnLogRecord r;
        in >> r.n;
        if (r.n == 0) {
            log.ended = true;
            log.trailingBytes = in.device()->bytesAvailable();
            break;
        }
        if (r.n > 0) {
            in >> r.fields;
            if (r.fields.size() != r.n) {
                log.error = QStringLiteral("row count %1 for n = %2").arg(r.fields.size()).arg(r.n);
                return log;
            }
        } else if (r.n == -1) {
            in >> r.time >> r.plot;
        } else {
            log.error = QStringLiteral("record kind %1").arg(r.n);
            return log;
        }
        if (in.status() != QDataStream::Ok) {
            log.error = QStringLiteral("truncated record");
            return log;
        }
        log.records.append(r);
    }
    log.ok = log.version == 1;
    return log;
}

}  // namespace tabs_test
