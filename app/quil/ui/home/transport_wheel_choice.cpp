/*
 * Holds the fixed table of manual transports and derives from it the list a user is offered. The
 * derivation walks the table and not its arguments, so duplicates or unknown ids in either
 * argument change nothing.
 */
#include "app/quil/ui/home/transport_wheel_choice.h"

namespace quil {

const std::vector<TransportWheelChoice>& transportWheelChoices() {
    static const std::vector<TransportWheelChoice> choices{
        {QStringLiteral("vless-ws"), QStringLiteral("VLESS WS"), true, QStringLiteral("Основной")},
        {QStringLiteral("ss2022"), QStringLiteral("SS2022"), true, std::nullopt},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2"), true, std::nullopt},
        {QStringLiteral("vless-xhttp"), QStringLiteral("VLESS XHTTP"), true, std::nullopt},
        {QStringLiteral("amneziawg"), QStringLiteral("AmneziaWG"), true, std::nullopt},
    };
    return choices;
}

std::vector<TransportWheelChoice> offeredTransportChoices(const QStringList& connectable,
                                                          const QStringList& available) {
    std::vector<TransportWheelChoice> offered;
    for (const TransportWheelChoice& choice : transportWheelChoices()) {
        // An id absent from `connectable` is dropped, while one absent only from `available` stays
        // in the list marked unavailable. withAvailable() returns a copy, which leaves the shared
        // table untouched.
        if (connectable.contains(choice.id)) {
            offered.push_back(choice.withAvailable(available.contains(choice.id)));
        }
    }
    return offered;
}

}  // namespace quil
