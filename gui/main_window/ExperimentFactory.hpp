#pragma once
// Makes experiment tabs by their type text ("Counter", "Coincidence",
// "Correlation", "Multi correlation", "Frequency", "Time tags"). Each kind
// of tab that the program has is listed in ExperimentFactory.cpp; a type
// text without an entry (or in another letter case) makes nothing.

#include <QString>
#include <QStringList>

namespace qarn::zandrel::gui {

class ExperimentTab;

// A new tab without parent, or null for a type text with no kind.
ExperimentTab* makeExperimentTab(const QString& type);
// The type texts makeExperimentTab knows.
QStringList knownExperimentTypes();

}  // namespace qarn::zandrel::gui
