#pragma once

#include <qcoro/qcorotask.h>

#include <QString>

namespace quil {

// What the mode configuration builder needs of the in-process core: the core's configuration
// text (a JSON object) for one link. Failures are thrown as the core service reports them; the
// builder passes them on unchanged.
class ModeConfigurationParser {
public:
    virtual ~ModeConfigurationParser() = default;
    virtual QCoro::Task<QString> parseModeConfiguration(QString link) = 0;
};

}  // namespace quil
