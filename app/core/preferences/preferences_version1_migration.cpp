/*
 * Runs a fixed sequence of awaited edits on one key-value store and stops at the first that fails,
 * handing that failure to the caller. Mode texts are translated through lookup tables and
 * rewritten in place; the DNS strategies and the port are written under a new key before the old
 * key is removed. These edits read through one helper that separates a store failure, a key with
 * nothing usable and a value of the right kind. Current values map to themselves and absent keys
 * are skipped, so a run that broke off can be repeated from the start.
 */
#include "app/core/preferences/preferences_version1_migration.h"

#include "app/core/logging/logger.h"

#include <QHash>

namespace quil {

namespace {

using Outcome = Result<Unit, ErrorPtr>;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("PreferencesVersion1Migration"));
    return instance;
}

// A text the table does not know is no error: it becomes the fallback, so an unexpected mode
// cannot stop the migration.
QString lookUp(const QHash<QString, QString>& table, const QString& old, const QString& fallback) {
    return table.value(old, fallback);
}

QString serviceMode(const QString& old) {
    // The first three rows look redundant but are needed: without them a repeated run would turn a
    // current "proxy" or "vpn" into the fallback. Only "systemProxy" and "tun" change, to
    // "system-proxy" and "vpn".
    static const QHash<QString, QString> table{
        {QStringLiteral("proxy"), QStringLiteral("proxy")},
        {QStringLiteral("system-proxy"), QStringLiteral("system-proxy")},
        {QStringLiteral("vpn"), QStringLiteral("vpn")},
        {QStringLiteral("systemProxy"), QStringLiteral("system-proxy")},
        {QStringLiteral("tun"), QStringLiteral("vpn")},
    };
    return lookUp(table, old, QStringLiteral("system-proxy"));
}

// "prefer_ipv6" is kept as it is: it is a current value (the step itself produces it from
// "prefer"), and turning a user's valid choice into the fallback would silently change it.
QString ipv6Mode(const QString& old) {
    static const QHash<QString, QString> table{
        {QStringLiteral("ipv4_only"), QStringLiteral("ipv4_only")},
        {QStringLiteral("prefer_ipv4"), QStringLiteral("prefer_ipv4")},
        {QStringLiteral("prefer_ipv6"), QStringLiteral("prefer_ipv6")},
        {QStringLiteral("ipv6_only"), QStringLiteral("ipv6_only")},
        {QStringLiteral("disable"), QStringLiteral("ipv4_only")},
        {QStringLiteral("enable"), QStringLiteral("prefer_ipv4")},
        {QStringLiteral("prefer"), QStringLiteral("prefer_ipv6")},
        {QStringLiteral("only"), QStringLiteral("ipv6_only")},
    };
    return lookUp(table, old, QStringLiteral("ipv4_only"));
}

// Kept "prefer_ipv6" for the same reason as the IPv6 mode.
QString dnsStrategy(const QString& old) {
    static const QHash<QString, QString> table{
        {QStringLiteral("ipv4_only"), QStringLiteral("ipv4_only")},
        {QStringLiteral("prefer_ipv4"), QStringLiteral("prefer_ipv4")},
        {QStringLiteral("prefer_ipv6"), QStringLiteral("prefer_ipv6")},
        {QStringLiteral("ipv6_only"), QStringLiteral("ipv6_only")},
        {QStringLiteral("auto"), QString()},
        {QStringLiteral("preferIpv6"), QStringLiteral("prefer_ipv6")},
        {QStringLiteral("preferIpv4"), QStringLiteral("prefer_ipv4")},
        {QStringLiteral("ipv4Only"), QStringLiteral("ipv4_only")},
        {QStringLiteral("ipv6Only"), QStringLiteral("ipv6_only")},
    };
    // The empty text is a real result here: "auto" and any unknown text both give it, and moveText
    // still stores it under the new key.
    return lookUp(table, old, QString());
}

// The value under `key` when it is of kind V. A value of another kind is a leftover this step
// cannot read; it is removed, so neither this launch nor a later one trips over it.
template <typename V>
QCoro::Task<Result<std::optional<V>, ErrorPtr>> take(std::shared_ptr<KeyValueStore> store, QString key) {
    const auto stored = store->get(key);
    if (!stored) {
        co_return std::nullopt;
    }
    // The kind must match exactly, nothing is converted: a port stored as the text "53" does not
    // pass as a qint64 and goes on to the removal below.
    if (const auto* value = std::get_if<V>(&*stored)) {
        co_return *value;
    }
    // The default-made V{} serves only to name the expected kind in the log.
    logger().warning(QStringLiteral("removing [%1]: stored as %2, expected %3")
                         .arg(key, preferenceKindName(*stored), preferenceKindName(PreferenceValue(V{}))));
    // This removal is the one step here that can give a failure; a missing key and a removed
    // leftover both end as an empty optional.
    if (auto removed = co_await store->remove(key); !removed) {
        co_return Failed(removed.error());
    }
    co_return std::nullopt;
}

QCoro::Task<Outcome> rewriteText(std::shared_ptr<KeyValueStore> store, QString key,
                                 QString (*rewrite)(const QString&)) {
    // The answer has two layers: !old is a store failure, !*old is a key with nothing to rewrite,
    // and **old is the text itself.
    auto old = co_await take<QString>(store, key);
    if (!old) {
        co_return Failed(old.error());
    }
    if (!*old) {
        co_return unit;
    }
    // For "service-mode" holding "tun", rewrite is serviceMode and the key ends up as "vpn". A
    // text that maps to itself is written back all the same.
    const QString now = rewrite(**old);
    logger().debug(QStringLiteral("changing %1 from [%2] to [%3]").arg(key, **old, now));
    co_return co_await store->set(key, now);
}

// The new key is written before the old one goes, so a failure in between loses nothing: the
// next launch finds the old key again and repeats the move.
QCoro::Task<Outcome> moveText(std::shared_ptr<KeyValueStore> store, QString oldKey, QString newKey) {
    auto old = co_await take<QString>(store, oldKey);
    if (!old) {
        co_return Failed(old.error());
    }
    if (!*old) {
        co_return unit;
    }
    // Each text moved here is taken as a DNS strategy: "preferIpv4" under
    // "remote-domain-dns-strategy" becomes "prefer_ipv4" under "remote-dns-domain-strategy". A
    // different sort of text would need its own rewrite function, as rewriteText has.
    const QString now = dnsStrategy(**old);
    logger().debug(QStringLiteral("changing [%1] = [%2] to [%3] = [%4]").arg(oldKey, **old, newKey, now));
    if (auto written = co_await store->set(newKey, now); !written) {
        co_return written;
    }
    co_return co_await store->remove(oldKey);
}

QCoro::Task<Outcome> movePort(std::shared_ptr<KeyValueStore> store) {
    const QString oldKey = QStringLiteral("localDns-port");
    const QString newKey = QStringLiteral("direct-port");
    // The port must be stored as a qint64; a value of another kind is dropped by take, and then
    // "direct-port" is left untouched.
    auto port = co_await take<qint64>(store, oldKey);
    if (!port) {
        co_return Failed(port.error());
    }
    if (!*port) {
        co_return unit;
    }
    logger().debug(QStringLiteral("changing [%1] to [%2]").arg(oldKey, newKey));
    // The number is copied unchanged, and as in moveText the write comes before the removal, so a
    // failed write leaves the old key in place for the next launch.
    if (auto written = co_await store->set(newKey, **port); !written) {
        co_return written;
    }
    co_return co_await store->remove(oldKey);
}

}  // namespace

QCoro::Task<Outcome> PreferencesVersion1Migration::run(std::shared_ptr<KeyValueStore> store) {
    // The steps work on separate keys, so none needs the result of another. Each is awaited before
    // the next starts, which keeps the edits in this order and lets the first failure end the run.
    if (auto done = co_await rewriteText(store, QStringLiteral("service-mode"), serviceMode); !done) {
        co_return done;
    }
    if (auto done = co_await rewriteText(store, QStringLiteral("ipv6-mode"), ipv6Mode); !done) {
        co_return done;
    }
    if (auto done = co_await moveText(store, QStringLiteral("remote-domain-dns-strategy"),
                                      QStringLiteral("remote-dns-domain-strategy"));
        !done) {
        co_return done;
    }
    if (auto done = co_await moveText(store, QStringLiteral("direct-domain-dns-strategy"),
                                      QStringLiteral("direct-dns-domain-strategy"));
        !done) {
        co_return done;
    }
    if (auto done = co_await movePort(store); !done) {
        co_return done;
    }
    for (const char* retired : {"execute-config-as-is", "enable-tun", "set-system-proxy", "cron_profiles_update"}) {
        if (auto done = co_await store->remove(QString::fromLatin1(retired)); !done) {
            co_return done;
        }
    }
    co_return unit;
}

}  // namespace quil
