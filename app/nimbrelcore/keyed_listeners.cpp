/*
 * Keeps a subscription, an identity token and a client for each key, in three maps. A listen call
 * has to start with renew, because that drops the key's previous client and subscription; whatever
 * setClient or hold stored earlier would be lost. Events can then be checked with isCurrent
 * against the token renew returned.
 */
#include "app/nimbrelcore/keyed_listeners.h"

#include <set>
#include <vector>

namespace quil {

KeyedListeners::Token KeyedListeners::renew(const QString& key) {
    const Token token = m_nextToken++;
    m_tokens[key] = token;
    m_clients.erase(key);
    if (auto found = m_subscriptions.find(key); found != m_subscriptions.end()) {
        // Taken out of the map before cancelling, so a cancel that calls back in finds the new
        // token already in place and no subscription.
        Subscription previous = std::move(found->second);
        m_subscriptions.erase(found);
        previous.cancel();
    }
    return token;
}

bool KeyedListeners::isCurrent(const QString& key, Token token) const {
    const auto found = m_tokens.find(key);
    // A removed key has no token, so a late event for it counts as stale too. If renew gave a key
    // 5 and then 6, 5 no longer matches.
    return found != m_tokens.end() && found->second == token;
}

void KeyedListeners::hold(const QString& key, Subscription subscription) {
    // Assigns over an entry already held without calling cancel on it; renew and remove are the
    // steps that cancel.
    m_subscriptions.insert_or_assign(key, std::move(subscription));
}

bool KeyedListeners::isListening(const QString& key) const {
    return m_subscriptions.contains(key);
}

void KeyedListeners::setClient(const QString& key, std::shared_ptr<CoreClient> client) {
    m_clients[key] = std::move(client);
}

std::shared_ptr<CoreClient> KeyedListeners::client(const QString& key) const {
    const auto found = m_clients.find(key);
    return found == m_clients.end() ? nullptr : found->second;
}

void KeyedListeners::remove(const QString& key) {
    m_tokens.erase(key);
    m_clients.erase(key);
    if (auto found = m_subscriptions.find(key); found != m_subscriptions.end()) {
        Subscription removed = std::move(found->second);
        m_subscriptions.erase(found);
        removed.cancel();
    }
}

void KeyedListeners::removeWithPrefix(const QString& prefix) {
    // The set lists a key found in both maps once and gives the cancelling its key order.
    std::set<QString> keys;
    for (const auto& [key, _] : m_subscriptions) {
        if (key.startsWith(prefix)) {
            keys.insert(key);
        }
    }
    for (const auto& [key, _] : m_tokens) {
        if (key.startsWith(prefix)) {
            keys.insert(key);
        }
    }
    // Every map is cleared before any cancellation runs, so a cancel that calls back in sees the
    // listeners already gone.
    std::vector<Subscription> removed;
    for (const auto& key : keys) {
        m_tokens.erase(key);
        m_clients.erase(key);
        if (auto found = m_subscriptions.find(key); found != m_subscriptions.end()) {
            removed.push_back(std::move(found->second));
            m_subscriptions.erase(found);
        }
    }
    for (auto& subscription : removed) {
        subscription.cancel();
    }
}

}  // namespace quil
