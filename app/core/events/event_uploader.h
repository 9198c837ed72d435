#pragma once

#include <nlohmann/json.hpp>

#include <qcoro/qcorotask.h>

#include <QSet>
#include <QString>

#include <vector>

namespace quil {

// The event upload of the support service client: takes 1 to 40 stored records (without their
// "sent" key) and answers the ids the service acknowledged; any failure is thrown.
class EventUploader {
public:
    virtual ~EventUploader() = default;
    virtual QCoro::Task<QSet<QString>> uploadAppEvents(std::vector<nlohmann::ordered_json> records) = 0;
    // Refuses later uploads and closes whatever the client holds open.
    virtual void dispose() = 0;
};

}  // namespace quil
