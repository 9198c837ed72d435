/*
 * Holds preferences in an in-memory map and mirrors them to one JSON file with a top-level object
 * per value kind. load reads and checks the whole file before it builds a store; get and keys then
 * answer from the map alone. set and remove change a copy of the map, have persist write it, and
 * adopt the copy only on success. The group names, the switch in fromJson and the alternatives of
 * PreferenceValue share one index order, so they must change together.
 */
#include "app/core/preferences/json_file_store.h"

#include "app/core/files/atomic_file.h"

#include <nlohmann/json.hpp>

#include <QFile>

#include <cmath>
#include <limits>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// The file's groups, one per kind, in the order of PreferenceValue's alternatives.
constexpr const char* kGroups[] = {"string", "bool", "int", "double", "stringList"};

std::string utf8(const QString& text) { return text.toStdString(); }
QString fromUtf8(const std::string& text) { return QString::fromStdString(text); }

// Only builds the exception; the caller throws it. The two-argument arg() substitutes in one pass,
// so a "%2" inside the path is left alone.
FormatException malformed(const QString& path, const QString& why) {
    return FormatException(QStringLiteral("preferences file %1 is malformed: %2").arg(path, why));
}

Json toJson(const PreferenceValue& value) {
    return std::visit(
        [](const auto& v) -> Json {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, QString>) {
                return utf8(v);
            } else if constexpr (std::is_same_v<V, QStringList>) {
                Json items = Json::array();
                for (const auto& item : v) {
                    items.push_back(utf8(item));
                }
                return items;
            } else {
                // Reached by bool, qint64 and double. The library dumps a whole double with its
                // fraction (1060.0), so it parses back as floating point.
                return v;
            }
        },
        value);
}

// Reads one member of the group at `index`; nullopt when the member is not of the group's kind.
std::optional<PreferenceValue> fromJson(std::size_t index, const Json& json) {
    switch (index) {
        case 0:
            if (json.is_string()) return PreferenceValue(fromUtf8(json.get<std::string>()));
            break;
        case 1:
            if (json.is_boolean()) return PreferenceValue(json.get<bool>());
            break;
        case 2:
            // The parser types non-negative integers as unsigned, so this test comes before the
            // signed one. 9223372036854775807 fits qint64 and passes; 9223372036854775808 falls
            // through to nullopt instead of wrapping negative. A 5.0 in this group is a float and
            // is refused too.
            if (json.is_number_unsigned()) {
                if (json.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<qint64>::max())) {
                    return PreferenceValue(qint64(json.get<std::int64_t>()));
                }
            } else if (json.is_number_integer()) {
                return PreferenceValue(qint64(json.get<std::int64_t>()));
            }
            break;
        case 3:
            // Accepts integers as well, so a hand-edited 1060 in the "double" group reads as
            // 1060.0.
            if (json.is_number()) return PreferenceValue(json.get<double>());
            break;
        case 4:
            if (json.is_array()) {
                QStringList items;
                for (const auto& item : json) {
                    // One item of another type rejects the whole list; no partial list is
                    // returned.
                    if (!item.is_string()) {
                        return std::nullopt;
                    }
                    items << fromUtf8(item.get<std::string>());
                }
                return PreferenceValue(items);
            }
            break;
    }
    return std::nullopt;
}

// `missing` separates an absent file from an empty one: both give no bytes, but an empty file goes
// on to the parser and fails as malformed.
QByteArray readFile(const QString& path, bool& missing) {
    QFile file(path);
    missing = false;
    if (!file.exists()) {
        missing = true;
        return {};
    }
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemException(QStringLiteral("cannot open preferences file: %1").arg(file.errorString()),
                                  path, std::nullopt);
    }
    // A file of exactly 4194304 bytes still passes. Checking before the read avoids pulling a huge
    // file into memory.
    if (file.size() > JsonFileStore::kMaxFileBytes) {
        throw malformed(path, QStringLiteral("larger than %1 bytes").arg(JsonFileStore::kMaxFileBytes));
    }
    QByteArray bytes = file.read(JsonFileStore::kMaxFileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        throw FileSystemException(QStringLiteral("cannot read preferences file: %1").arg(file.errorString()),
                                  path, std::nullopt);
    }
    return bytes;
}

}  // namespace

JsonFileStore::JsonFileStore(QString path, Values values)
    : m_path(std::move(path)), m_values(std::move(values)) {}

Result<std::shared_ptr<JsonFileStore>, ErrorPtr> JsonFileStore::load(const QString& path) {
    try {
        bool missing = false;
        const QByteArray bytes = readFile(path, missing);
        Values values;
        if (!missing) {
            // The last argument turns parse exceptions off, so bad syntax comes back as a
            // discarded value and gets the same error as a root that is not an object.
            const Json root = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
            if (root.is_discarded() || !root.is_object()) {
                throw malformed(path, QStringLiteral("not a JSON object"));
            }
            for (const auto& [groupName, group] : root.items()) {
                const auto found = std::find(std::begin(kGroups), std::end(kGroups), groupName);
                // Unknown groups are refused, not skipped: persist writes only the known ones, so
                // the next change would drop the rest from the file. A known group whose value is
                // not an object ends here too.
                if (found == std::end(kGroups) || !group.is_object()) {
                    throw malformed(path, QStringLiteral("unknown group \"%1\"").arg(fromUtf8(groupName)));
                }
                const auto index = std::size_t(found - std::begin(kGroups));
                for (const auto& [key, member] : group.items()) {
                    const QString name = fromUtf8(key);
                    auto value = fromJson(index, member);
                    if (!value) {
                        throw malformed(path, QStringLiteral("\"%1\" is not a %2").arg(name, QLatin1String(groupName)));
                    }
                    // The map has one slot per key across all kinds, so a key present in both
                    // "int" and "double" would otherwise silently take whichever came last.
                    if (values.contains(name)) {
                        throw malformed(path, QStringLiteral("\"%1\" is stored twice").arg(name));
                    }
                    values.insert(name, std::move(*value));
                }
            }
        }
        // The constructor is private, which std::make_shared could not call. A failure above
        // leaves before this point, so a partly filled map never becomes a store.
        return std::shared_ptr<JsonFileStore>(new JsonFileStore(path, std::move(values)));
    } catch (...) {
        return Failed(ErrorPtr::current());
    }
}

std::optional<PreferenceValue> JsonFileStore::get(const QString& key) const {
    const auto it = m_values.constFind(key);
    if (it == m_values.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

// QMap keeps its keys sorted, so the order is ascending and not that of insertion.
QStringList JsonFileStore::keys() const { return m_values.keys(); }

QCoro::Task<Result<Unit, ErrorPtr>> JsonFileStore::set(QString key, PreferenceValue value) {
    // The library would dump NaN or infinity as null, which fromJson refuses for a double, and the
    // next load would then fail for the entire file.
    if (const auto* number = std::get_if<double>(&value); number && !std::isfinite(*number)) {
        // JSON has no form for these; refusing keeps the file readable.
        co_return Failed(ErrorPtr::make(ArgumentError(
            QStringLiteral("preference \"%1\" cannot hold a non-finite number").arg(key))));
    }
    // Working on a copy lets a failed persist return with m_values untouched. Setting an existing
    // key replaces its value even when the kind differs, which moves it to another group in the
    // file.
    Values next = m_values;
    next.insert(key, std::move(value));
    if (auto written = persist(next); !written) {
        co_return written;
    }
    m_values = std::move(next);
    co_return unit;
}

QCoro::Task<Result<Unit, ErrorPtr>> JsonFileStore::remove(QString key) {
    if (!m_values.contains(key)) {
        co_return unit;
    }
    Values next = m_values;
    next.remove(key);
    if (auto written = persist(next); !written) {
        co_return written;
    }
    m_values = std::move(next);
    co_return unit;
}

// Writes the map it is given, not m_values, so callers can try a change before adopting it.
Result<Unit, ErrorPtr> JsonFileStore::persist(const Values& values) const {
    Json root = Json::object();
    // Creates all groups up front, so empty ones are written too and their order in the file stays
    // fixed.
    for (const char* group : kGroups) {
        root[group] = Json::object();
    }
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // The variant's index picks the group: a qint64 has index 2 and lands in "int".
        root[kGroups[it->index()]][utf8(it.key())] = toJson(it.value());
    }
    // Replace mode substitutes invalid UTF-8 instead of throwing, which matters because this call
    // sits outside the try block.
    const std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    try {
        AtomicFile::write(m_path, m_path + QStringLiteral(".pending"),
                          QByteArray::fromStdString(text), AtomicFile::Options{0600, 0700});
    } catch (...) {
        return Failed(ErrorPtr::current());
    }
    return unit;
}

}  // namespace quil
