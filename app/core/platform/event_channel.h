#pragma once

#include "app/core/async/stream.h"
#include "app/core/platform/binary_messenger.h"

#include <nlohmann/json.hpp>

#include <QString>

namespace quil {

// A named stream of events from the host's native side. The native side is asked to "listen"
// (with the given arguments) when the first listener arrives and to "cancel" when the last one
// leaves, so every listener of one stream shares one native subscription. Native errors arrive
// as PlatformException error events; the native side's end of stream closes the stream. A
// channel carries one native subscription at a time, so make its stream once and share it. The
// messenger must outlive every stream made here.
class EventChannel {
public:
    EventChannel(QString name, BinaryMessenger& messenger);

    const QString& name() const { return m_name; }

    // A broadcast stream; listeners joining late see only later events.
    Stream<nlohmann::ordered_json> receiveBroadcastStream(
        nlohmann::ordered_json arguments = nullptr) const;

private:
    QString m_name;
    BinaryMessenger* m_messenger;
};

}  // namespace quil
