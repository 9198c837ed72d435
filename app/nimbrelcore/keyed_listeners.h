#pragma once

#include "app/core/async/stream.h"
#include "app/nimbrelcore/grpc/core_client.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>

namespace quil {

// The core service's listeners, one per key: the subscription, a fresh identity token per listen
// call (so a late event of a replaced listener can tell it is stale) and the client the listener
// reads from. Used on the app's event loop only.
class KeyedListeners {
public:
    using Token = std::uint64_t;

    // A fresh token for `key`; the key's previous subscription is cancelled and its client dropped.
    Token renew(const QString& key);
    bool isCurrent(const QString& key, Token token) const;

    void hold(const QString& key, Subscription subscription);
    bool isListening(const QString& key) const;
    void setClient(const QString& key, std::shared_ptr<CoreClient> client);
    std::shared_ptr<CoreClient> client(const QString& key) const;

    // Forgets the key in all three maps and cancels its subscription.
    void remove(const QString& key);
    // The same for every key that begins with `prefix`, cancelling in key order.
    void removeWithPrefix(const QString& prefix);

private:
    std::map<QString, Subscription> m_subscriptions;
    std::map<QString, Token> m_tokens;
    std::map<QString, std::shared_ptr<CoreClient>> m_clients;
    Token m_nextToken = 1;
};

}  // namespace quil
