#include "ExperimentFactory.hpp"

#include "CoincidenceTab.hpp"
#include "CorrelationTab.hpp"
#include "CounterTab.hpp"
#include "FrequencyTab.hpp"
#include "MultiCorrelationTab.hpp"
#include "TimeTagTab.hpp"

#include <array>

namespace qarn::zandrel::gui {

namespace {

struct TabMaker {
    const char* type;
    ExperimentTab* (*make)();
};

template <typename Tab>
ExperimentTab* make()
{
    return new Tab(nullptr);
}

// One line per tab kind of the program; the kinds still missing here
// ("Counter", "Multi correlation") join as
// their tabs are built.
const std::array kKinds{
    TabMaker{"Coincidence", &make<CoincidenceTab>},
    TabMaker{"Correlation", &make<CorrelationTab>},
    TabMaker{"Counter", &make<CounterTab>},
    TabMaker{"Frequency", &make<FrequencyTab>},
    TabMaker{"Multi correlation", &make<MultiCorrelationTab>},
    TabMaker{"Time tags", &make<TimeTagTab>},
};

}  // namespace

ExperimentTab* makeExperimentTab(const QString& type)
{
    for (const TabMaker& kind : kKinds)
        if (type == QLatin1String(kind.type))
            return kind.make();
    return nullptr;
}

QStringList knownExperimentTypes()
{
    QStringList out;
    for (const TabMaker& kind : kKinds)
        out << QString::fromLatin1(kind.type);
    return out;
}

}  // namespace qarn::zandrel::gui
