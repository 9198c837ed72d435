#pragma once

#include "app/core/async/stream.h"
#include "app/core/container/provider.h"

#include <QString>

#include <memory>
#include <optional>

namespace quil {

// Links the platform hands the app to open (quilvpn:…): the one the app was started with, and
// those that arrive while it runs. The host program makes one, fills it from its own sources and
// installs it beside the native messenger; tests make their own and deliver links by hand.
// Nothing here judges a link: its reader checks it like any text from outside. A link that
// arrives while nobody listens is kept (the latest only) for the first listener, so one handed
// over during start-up is not lost. Used on the app's event loop only.
class DeepLinks {
public:
    explicit DeepLinks(std::optional<QString> initialLink = std::nullopt);
    ~DeepLinks();
    DeepLinks(const DeepLinks&) = delete;
    DeepLinks& operator=(const DeepLinks&) = delete;

    // The link the app was started with, if any.
    std::optional<QString> initialLink() const { return m_initialLink; }
    // Links that arrive from now on; a kept one comes first, on the next turn of the event loop.
    Stream<QString> links() const;

    // Hands the app a link that arrived while it runs.
    void deliver(const QString& link);

private:
    struct Shared;
    std::optional<QString> m_initialLink;
    std::shared_ptr<Shared> m_shared;
};

// The host installs its source once, before start-up; it must outlive the app's container.
void installDeepLinks(DeepLinks* links);
DeepLinks* installedDeepLinks();

// The installed source, or null where the host has none (the app then takes links only by paste
// and camera).
inline const Provider<DeepLinks*> deepLinksProvider{"deepLinksProvider",
                                                   [](CellRef) { return installedDeepLinks(); }};

}  // namespace quil
