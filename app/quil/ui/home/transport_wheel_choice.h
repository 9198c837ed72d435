#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quil {

// How one of the manual transports is presented wherever a user may pick it: the home, the
// desktop controls panel and the tray menu.
struct TransportWheelChoice {
    // The transport's id as the controller knows it.
    QString id;
    QString label;
    // The transport can be chosen for the current mode.
    bool available = true;
    // A short mark shown with the label.
    std::optional<QString> badge;

    TransportWheelChoice withAvailable(bool isAvailable) const {
        TransportWheelChoice copy = *this;
        copy.available = isAvailable;
        return copy;
    }

    friend bool operator==(const TransportWheelChoice&, const TransportWheelChoice&) = default;
};

// The five manual transports in the order every picker lists them, all available.
const std::vector<TransportWheelChoice>& transportWheelChoices();

// The choices a user is offered: those of the table whose id is in `connectable`, in the table's
// order, each available when its id is in `available`.
std::vector<TransportWheelChoice> offeredTransportChoices(const QStringList& connectable,
                                                          const QStringList& available);

}  // namespace quil
