/*
 * Passes links to a stream and keeps one back while nobody listens. The state sits in a shared
 * block, so a queued callback can find that its owner is gone. A global pointer publishes the
 * installed source.
 */
#include "app/core/platform/deep_links.h"

#include <QTimer>

#include <atomic>
#include <utility>

namespace quil {

namespace {
std::atomic<DeepLinks*> g_links{nullptr};
}  // namespace

struct DeepLinks::Shared {
    StreamController<QString> controller;
    std::optional<QString> unheard;
};

DeepLinks::DeepLinks(std::optional<QString> initialLink)
    : m_initialLink(std::move(initialLink)), m_shared(std::make_shared<Shared>()) {
    // The block owns the controller, which owns this callback; a strong pointer would keep all
    // three alive forever.
    std::weak_ptr<Shared> weak = m_shared;
    m_shared->controller.setOnListen([weak] {
        auto shared = weak.lock();
        if (!shared) {
            return;
        }
        if (!shared->unheard) {
            return;
        }
        // The listener is still being set up: it hears the kept link once its listening exists.
        QTimer::singleShot(0, [weak] {
            auto live = weak.lock();
            // Things may have changed by this turn: an earlier callback may have taken the link,
            // or the listener may have left, in which case the link stays kept.
            if (!live || !live->unheard || !live->controller.hasListener()) {
                return;
            }
            // Emptied before sending, so a link kept during `add` is not wiped.
            const QString link = *std::exchange(live->unheard, std::nullopt);
            live->controller.add(link);
        });
    });
}

DeepLinks::~DeepLinks() {
    DeepLinks* self = this;
    // Clears the pointer only if it still names this object, leaving a source installed later in
    // place.
    g_links.compare_exchange_strong(self, nullptr);
}

Stream<QString> DeepLinks::links() const {
    return m_shared->controller.stream();
}

void DeepLinks::deliver(const QString& link) {
    if (!m_shared->controller.hasListener()) {
        m_shared->unheard = link;
        return;
    }
    m_shared->controller.add(link);
}

void installDeepLinks(DeepLinks* links) {
    g_links.store(links);
}

DeepLinks* installedDeepLinks() {
    return g_links.load();
}

}  // namespace quil
