// Dialogs for the tab tests: file and folder names come from the test, message
// boxes are recorded, and a modal dialog is handed to the test to fill in
// instead of being shown. A message box spins the event loop as a real modal
// box would, so a box opened inside a data handler shows its re-entrancy.
#pragma once

#include "ExperimentTab.hpp"

#include <QCoreApplication>
#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

namespace tabs_test {

class FakeDialogs : public qarn::zandrel::gui::TabDialogs {
public:
    struct Box {
        QString kind;  // "warning" or "information"
        QString title;
        QString text;
        QWidget* parent = nullptr;
    };

    QString saveName;
    QString openName;
    QString directoryName;
    QString lastCaption;
    QString lastFilter;
    QString lastStart;
    QList<Box> boxes;
    // Fills in the dialog; returns the dialog's result. Default: Cancel.
    std::function<int(QDialog&)> onExec;

    QString saveFilter;  // the filter "chosen" in a save dialog; empty: none reported
    QString saveFileName(QWidget*, const QString& caption, const QString& filter, QString* selected) override {
        lastCaption = caption;
        lastFilter = filter;
        if (selected) *selected = saveFilter;
        return saveName;
    }
    QString openFileName(QWidget*, const QString& caption, const QString& filter) override {
        lastCaption = caption;
        lastFilter = filter;
        return openName;
    }
    QString existingDirectory(QWidget*, const QString& caption, const QString& start) override {
        lastCaption = caption;
        lastStart = start;
        return directoryName;
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        boxes.append({QStringLiteral("warning"), title, text, parent});
        QCoreApplication::processEvents();
    }
    void information(QWidget* parent, const QString& title, const QString& text) override {
        boxes.append({QStringLiteral("information"), title, text, parent});
        QCoreApplication::processEvents();
    }
    int exec(QDialog& dialog) override { return onExec ? onExec(dialog) : int(QDialog::Rejected); }
};

}  // namespace tabs_test
