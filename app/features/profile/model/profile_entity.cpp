/*
 * Gives profile entities their value behaviour: reading shared fields, copying with changes, text,
 * equality and hashing. An entity holds either a remote or a local record, and the shared getters
 * visit whichever one is there. Equality and hashing must be changed together: equal entities need
 * equal hashes, so the hash uses nothing that equality ignores, such as the order of header keys.
 * The text form is meant to be readable without giving away the full address of a remote profile.
 */
#include "app/features/profile/model/profile_entity.h"

#include "app/features/profile/model/value_text.h"

#include <QHashFunctions>
#include <QUrl>

namespace quil {

namespace {

// Objects compare by key and value in any order; everything else as JSON does.
bool sameJson(const ProfileHeaders& a, const ProfileHeaders& b) {
    // Only objects take the order-free path. Arrays fall to the library's comparison, where the
    // order of elements counts.
    if (!a.is_object() || !b.is_object()) {
        return a == b;
    }
    // With equal sizes and unique keys, finding each key of `a` in `b` proves that the key sets
    // match, so `b` needs no second pass. {"x":1} against {"x":1,"y":2} ends here, without looking
    // at any value.
    if (a.size() != b.size()) {
        return false;
    }
    for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !sameJson(value, *other)) {
            return false;
        }
    }
    return true;
}

bool sameHeaders(const std::optional<ProfileHeaders>& a, const std::optional<ProfileHeaders>& b) {
    // Once the presence flags agree, `!a` means both are absent, and otherwise both can be
    // dereferenced. Absent headers are not equal to an empty object.
    return a.has_value() == b.has_value() && (!a || sameJson(*a, *b));
}

// Order-free, so it agrees with `sameJson`: only the keys count.
size_t headersHash(const std::optional<ProfileHeaders>& headers) {
    size_t hash = 0;
    if (headers && headers->is_object()) {
        for (const auto& item : headers->items()) {
            // Addition gives the same sum in any key order, and size_t wraps on overflow without
            // harm. Absent headers, an empty object and a non-object all give 0; that is only a
            // collision, which equality resolves.
            hash += qHash(QString::fromStdString(item.key()));
        }
    }
    return hash;
}

QString headersText(const std::optional<ProfileHeaders>& headers) {
    // An indent of -1 keeps the text on one line. The replace handler substitutes invalid UTF-8,
    // where the default handler would throw out of toString.
    return headers ? QString::fromStdString(
                         headers->dump(-1, ' ', false, ProfileHeaders::error_handler_t::replace))
                   : QStringLiteral("null");
}

QString redactedUrl(const QString& url) {
    const QUrl parsed(url);
    // Text without a usable host cannot be shortened to a harmless part, so it is hidden
    // completely. An empty address is returned as it is, which keeps "not set" visible.
    if (!parsed.isValid() || parsed.host().isEmpty()) {
        return url.isEmpty() ? url : QStringLiteral("<redacted>");
    }
    // Built from scheme and host alone, so user info, port, path, query and fragment do not reach
    // the text.
    return parsed.scheme() + QStringLiteral("://") + parsed.host() + QStringLiteral("/…");
}

template <typename T>
QString textOf(const std::optional<T>& value) {
    return value ? value->toString() : QStringLiteral("null");
}

// Headers go through sameHeaders, so two records that differ only in the order of header keys are
// equal. The other fields use their own comparison.
bool sameRemote(const ProfileEntity::Remote& a, const ProfileEntity::Remote& b) {
    return a.id == b.id && a.active == b.active && a.name == b.name && a.url == b.url &&
           a.lastUpdate == b.lastUpdate && a.options == b.options && a.subInfo == b.subInfo &&
           sameHeaders(a.populatedHeaders, b.populatedHeaders) &&
           a.profileOverride == b.profileOverride && a.userOverride == b.userOverride;
}

bool sameLocal(const ProfileEntity::Local& a, const ProfileEntity::Local& b) {
    return a.id == b.id && a.active == b.active && a.name == b.name &&
           a.lastUpdate == b.lastUpdate && sameHeaders(a.populatedHeaders, b.populatedHeaders) &&
           a.profileOverride == b.profileOverride && a.userOverride == b.userOverride;
}

// Covers the fields that both kinds can change. An absent change keeps the present value; id,
// active and the populated headers are not touched here, so a copy carries them over.
template <typename Kind>
void applyShared(Kind& value, const ProfileEntity::Changes& changes) {
    if (changes.name)
        value.name = *changes.name;
    if (changes.lastUpdate)
        value.lastUpdate = *changes.lastUpdate;
    if (changes.profileOverride)
        value.profileOverride = *changes.profileOverride;
    if (changes.userOverride)
        value.userOverride = *changes.userOverride;
}

}  // namespace

ProfileType ProfileEntity::type() const {
    return asRemote() ? ProfileType::remote : ProfileType::local;
}

// The reference points into the entity's own variant, so it must not outlive the entity. The
// lambda spells out its return type because plain deduction would return a copy, and the reference
// would then dangle. The same holds for the other getters that return references.
const QString& ProfileEntity::id() const {
    return std::visit([](const auto& value) -> const QString& { return value.id; }, m_value);
}

bool ProfileEntity::active() const {
    return std::visit([](const auto& value) { return value.active; }, m_value);
}

const QString& ProfileEntity::name() const {
    return std::visit([](const auto& value) -> const QString& { return value.name; }, m_value);
}

const QDateTime& ProfileEntity::lastUpdate() const {
    return std::visit([](const auto& value) -> const QDateTime& { return value.lastUpdate; },
                      m_value);
}

const std::optional<ProfileHeaders>& ProfileEntity::populatedHeaders() const {
    return std::visit(
        [](const auto& value) -> const std::optional<ProfileHeaders>& {
            return value.populatedHeaders;
        },
        m_value);
}

const std::optional<QString>& ProfileEntity::profileOverride() const {
    return std::visit(
        [](const auto& value) -> const std::optional<QString>& { return value.profileOverride; },
        m_value);
}

const std::optional<UserOverride>& ProfileEntity::userOverride() const {
    return std::visit(
        [](const auto& value) -> const std::optional<UserOverride>& { return value.userOverride; },
        m_value);
}

// The lambdas take the record by value, so the edits land on a copy and this entity stays as it
// was. The kind never changes, and for a local profile any options or subInfo in the changes are
// ignored.
ProfileEntity ProfileEntity::copyWith(const Changes& changes) const {
    return map(
        [&changes](Remote value) {
            applyShared(value, changes);
            if (changes.options)
                value.options = *changes.options;
            if (changes.subInfo)
                value.subInfo = *changes.subInfo;
            return ProfileEntity::remote(std::move(value));
        },
        [&changes](Local value) {
            applyShared(value, changes);
            return ProfileEntity::local(std::move(value));
        });
}

QString ProfileEntity::toString() const {
    return map(
        [](const Remote& v) {
            // All nine values go into one arg call, which substitutes them in a single pass, so a
            // profile name containing "%4" is printed as it is and not filled in. The tenth field
            // is appended separately.
            return QStringLiteral(
                       "ProfileEntity.remote(id: %1, active: %2, name: %3, url: %4, "
                       "lastUpdate: %5, options: %6, subInfo: %7, populatedHeaders: "
                       "%8, profileOverride: %9, ")
                       .arg(v.id, valueText(v.active), v.name, redactedUrl(v.url),
                            valueText(v.lastUpdate), textOf(v.options), textOf(v.subInfo),
                            headersText(v.populatedHeaders), valueText(v.profileOverride)) +
                   QStringLiteral("userOverride: ") + textOf(v.userOverride) + QStringLiteral(")");
        },
        [](const Local& v) {
            return QStringLiteral(
                       "ProfileEntity.local(id: %1, active: %2, name: %3, lastUpdate: "
                       "%4, populatedHeaders: %5, profileOverride: %6, userOverride: "
                       "%7)")
                .arg(v.id, valueText(v.active), v.name, valueText(v.lastUpdate),
                     headersText(v.populatedHeaders), valueText(v.profileOverride),
                     textOf(v.userOverride));
        });
}

bool operator==(const ProfileEntity& a, const ProfileEntity& b) {
    if (const auto* remote = a.asRemote()) {
        return b.asRemote() && sameRemote(*remote, *b.asRemote());
    }
    // Reached only when `a` is not remote and therefore local, so it can be dereferenced. `b` is
    // tested first, and two entities of different kinds are unequal even if their shared fields
    // match.
    return b.asLocal() && sameLocal(*a.asLocal(), *b.asLocal());
}

size_t qHash(const ProfileEntity& value, size_t seed) {
    // The time is hashed as its instant in milliseconds, so equal instants written in different
    // time zones hash alike, as QDateTime compares them. An absent override hashes like an empty
    // one; equality still tells them apart.
    seed =
        qHashMulti(seed, static_cast<int>(value.type()), value.id(), value.active(), value.name(),
                   value.lastUpdate().toMSecsSinceEpoch(), headersHash(value.populatedHeaders()),
                   value.profileOverride().value_or(QString()));
    if (value.userOverride()) {
        seed = qHash(*value.userOverride(), seed);
    }
    // Fields that only remote records have are mixed in last. Absent options or subInfo leave the
    // seed unchanged, which stays consistent because equal entities lack the same fields.
    if (const auto* remote = value.asRemote()) {
        seed = qHashMulti(seed, remote->url);
        if (remote->options)
            seed = qHash(*remote->options, seed);
        if (remote->subInfo)
            seed = qHash(*remote->subInfo, seed);
    }
    return seed;
}

}  // namespace quil
