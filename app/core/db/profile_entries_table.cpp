/*
 * Turns change records into parameterised SQL on `profile_entries`, and result rows back into
 * ProfileEntry values. insert() and update() call validate() and then assignments(), which pairs
 * the column of each present slot with its stored form; SQL text and bound values both come from
 * those pairs, so they stay in step. Reading goes the other way: selectFirst() selects columns()
 * and readRow() picks the values up by position. A changed column therefore has to be carried
 * through createSql(), columns(), assignments() and the indexes in readRow() together.
 */
#include "app/core/db/profile_entries_table.h"

#include "app/core/db/db_value_codec.h"
#include "app/core/db/sqlite_exception.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <utility>

namespace quil {

namespace {

using Assignments = std::vector<std::pair<std::string, DbValue>>;

QString requiredText(const char* column) {
    return QStringLiteral("%1.%2: This value was required, but isn't present")
        .arg(QLatin1String(ProfileEntriesTable::kName), QLatin1String(column));
}

// Appends the column with its converted value, or nothing for an absent slot, which is how an
// update leaves a column alone. For a nullable column T is itself optional, so a present slot
// holding nullopt passes the check below and is written as NULL.
template <typename T, typename Convert>
void assign(Assignments& out, const char* column, const Slot<T>& slot, Convert convert) {
    if (!slot) {
        return;
    }
    // An AppError from the converter, such as the ArgumentError for a UTC offset with odd seconds,
    // is raised again as InvalidDataException naming the table and column. Other exceptions pass
    // through unchanged.
    try {
        out.emplace_back(column, convert(*slot));
    } catch (const AppError& error) {
        throw InvalidDataException(QStringLiteral("%1.%2: %3")
                                       .arg(QLatin1String(ProfileEntriesTable::kName),
                                            QLatin1String(column), error.message()));
    }
}

// Lifts a converter for a plain value to one that takes an optional, with nullopt becoming SQL
// NULL. T has to be given by the caller, because it cannot be deduced from `convert`.
template <typename T, typename Convert>
auto nullable(Convert convert) {
    return [convert](const std::optional<T>& value) -> DbValue {
        if (!value) {
            return nullptr;
        }
        return convert(*value);
    };
}

DbValue text(const QString& value) {
    return value;
}
DbValue integer(qint64 value) {
    return value;
}
DbValue dateTime(const QDateTime& value) {
    return DbValueCodec::writeDateTime(value);
}
DbValue duration(Duration value) {
    return DbValueCodec::writeDuration(value);
}

// The columns a record writes, in table order, with their stored forms.
Assignments assignments(const ProfileEntriesCompanion& c) {
    Assignments out;
    assign(out, "id", c.id, text);
    // The type is stored by name; readRow() turns it back with profileTypeFromName().
    assign(out, "type", c.type, [](ProfileType type) -> DbValue { return profileTypeName(type); });
    assign(out, "active", c.active,
           [](bool value) -> DbValue { return DbValueCodec::writeBool(value); });
    assign(out, "name", c.name, text);
    assign(out, "url", c.url, nullable<QString>(text));
    assign(out, "last_update", c.lastUpdate, dateTime);
    assign(out, "update_interval", c.updateInterval, nullable<Duration>(duration));
    assign(out, "upload", c.upload, nullable<qint64>(integer));
    assign(out, "download", c.download, nullable<qint64>(integer));
    assign(out, "total", c.total, nullable<qint64>(integer));
    assign(out, "expire", c.expire, nullable<QDateTime>(dateTime));
    assign(out, "web_page_url", c.webPageUrl, nullable<QString>(text));
    assign(out, "support_url", c.supportUrl, nullable<QString>(text));
    assign(out, "populated_headers", c.populatedHeaders, nullable<QString>(text));
    assign(out, "profile_override", c.profileOverride, nullable<QString>(text));
    assign(out, "user_override", c.userOverride, nullable<QString>(text));
    return out;
}

std::optional<QString> optionalText(SQLite::Statement& s, int index) {
    const auto column = s.getColumn(index);
    // NULL has to be tested first: read as text it would come back as an empty string, and a
    // missing value could no longer be told from an empty one.
    if (column.isNull()) {
        return std::nullopt;
    }
    return QString::fromStdString(column.getString());
}

std::optional<qint64> optionalInteger(SQLite::Statement& s, int index) {
    const auto column = s.getColumn(index);
    // Read as an integer, NULL would give 0, so a missing total would look like a total of zero.
    if (column.isNull()) {
        return std::nullopt;
    }
    return static_cast<qint64>(column.getInt64());
}

std::string columnList(const std::vector<std::string>& columns) {
    std::string out;
    for (const auto& column : columns) {
        out += out.empty() ? "" : ", ";
        out += column;
    }
    return out;
}

}  // namespace

// The order is a contract with readRow(), which reads by index: "id" is 0, "last_update" is 5 and
// "user_override" is 15. A name inserted in the middle shifts all later indexes.
const std::vector<std::string>& ProfileEntriesTable::columns() const {
    static const std::vector<std::string> kColumns = {"id",
                                                      "type",
                                                      "active",
                                                      "name",
                                                      "url",
                                                      "last_update",
                                                      "update_interval",
                                                      "upload",
                                                      "download",
                                                      "total",
                                                      "expire",
                                                      "web_page_url",
                                                      "support_url",
                                                      "populated_headers",
                                                      "profile_override",
                                                      "user_override"};
    return kColumns;
}

const std::vector<std::string>& ProfileEntriesTable::primaryKey() const {
    static const std::vector<std::string> kKey = {"id"};
    return kKey;
}

// The CHECK on `active` admits just the two numbers writeBool() gives. IF NOT EXISTS leaves a
// table that is already there as it is, even when its columns differ from this list.
std::string ProfileEntriesTable::createSql() const {
    return "CREATE TABLE IF NOT EXISTS \"profile_entries\" ("
           "\"id\" TEXT NOT NULL, "
           "\"type\" TEXT NOT NULL, "
           "\"active\" INTEGER NOT NULL CHECK (\"active\" IN (0, 1)), "
           "\"name\" TEXT NOT NULL, "
           "\"url\" TEXT NULL, "
           "\"last_update\" TEXT NOT NULL, "
           "\"update_interval\" INTEGER NULL, "
           "\"upload\" INTEGER NULL, "
           "\"download\" INTEGER NULL, "
           "\"total\" INTEGER NULL, "
           "\"expire\" TEXT NULL, "
           "\"web_page_url\" TEXT NULL, "
           "\"support_url\" TEXT NULL, "
           "\"populated_headers\" TEXT NULL, "
           "\"profile_override\" TEXT NULL, "
           "\"user_override\" TEXT NULL, "
           "PRIMARY KEY (\"id\"))";
}

// The closing call to assignments() is made only for the exceptions its converters may raise. Its
// result is dropped, and insert() and update() convert the record again for themselves.
void ProfileEntriesTable::validate(const ProfileEntriesCompanion& changes, WriteKind kind) const {
    // An update may omit these columns because the row already holds values for them; a new row
    // has none, and they are NOT NULL without a default.
    if (kind == WriteKind::insert) {
        if (!changes.id)
            throw InvalidDataException(requiredText("id"));
        if (!changes.type)
            throw InvalidDataException(requiredText("type"));
        if (!changes.active)
            throw InvalidDataException(requiredText("active"));
        if (!changes.name)
            throw InvalidDataException(requiredText("name"));
        if (!changes.lastUpdate)
            throw InvalidDataException(requiredText("last_update"));
    }
    // Applies to both kinds of write, but only when a name is present. The test is on length
    // alone, so a single space passes.
    if (changes.name && changes.name->isEmpty()) {
        throw InvalidDataException(QStringLiteral("%1.name: Must at least be 1 characters long.")
                                       .arg(QLatin1String(kName)));
    }
    (void)assignments(changes);
}

// Indexes follow columns(). A stored time that does not parse raises FormatException from here, so
// one bad text fails the whole row.
ProfileEntry ProfileEntriesTable::readRow(SQLite::Statement& s) const {
    ProfileEntry row;
    row.id = QString::fromStdString(s.getColumn(0).getString());
    row.type = profileTypeFromName(QString::fromStdString(s.getColumn(1).getString()));
    row.active = DbValueCodec::readBool(s.getColumn(2).getInt64());
    row.name = QString::fromStdString(s.getColumn(3).getString());
    row.url = optionalText(s, 4);
    row.lastUpdate = DbValueCodec::readDateTime(QString::fromStdString(s.getColumn(5).getString()));
    // A stored 0 is a present value and gives a zero duration; only NULL leaves the field empty.
    if (const auto seconds = optionalInteger(s, 6)) {
        row.updateInterval = DbValueCodec::readDuration(*seconds);
    }
    row.upload = optionalInteger(s, 7);
    row.download = optionalInteger(s, 8);
    row.total = optionalInteger(s, 9);
    if (const auto expire = optionalText(s, 10)) {
        row.expire = DbValueCodec::readDateTime(*expire);
    }
    row.webPageUrl = optionalText(s, 11);
    row.supportUrl = optionalText(s, 12);
    row.populatedHeaders = optionalText(s, 13);
    row.profileOverride = optionalText(s, 14);
    row.userOverride = optionalText(s, 15);
    return row;
}

std::optional<ProfileEntry> ProfileEntriesTable::selectFirst(
    SQLite::Database& db, const std::string& where, const std::vector<DbValue>& args) const {
    // `where` becomes part of the SQL text while `args` are bound, so values belong in `args`.
    // There is no ORDER BY: when several rows match, which one comes back is up to SQLite.
    SQLite::Statement query(
        db, "SELECT " + columnList(columns()) + " FROM " + kName + " WHERE " + where + " LIMIT 1");
    bindValues(query, args);
    if (!query.executeStep()) {
        return std::nullopt;
    }
    return readRow(query);
}

bool ProfileEntriesTable::exists(SQLite::Database& db, const std::string& where,
                                 const std::vector<DbValue>& args) const {
    SQLite::Statement query(db,
                            std::string("SELECT 1 FROM ") + kName + " WHERE " + where + " LIMIT 1");
    bindValues(query, args);
    // The step yields true when a row was found; the selected 1 itself is never read.
    return query.executeStep();
}

void ProfileEntriesTable::insert(SQLite::Database& db,
                                 const ProfileEntriesCompanion& changes) const {
    validate(changes, WriteKind::insert);
    std::string names;
    std::string marks;
    std::vector<DbValue> values;
    // Names and marks grow together, one mark for each name. A record with just the required
    // columns gives "id, type, active, name, last_update" and "?, ?, ?, ?, ?", with five values in
    // the same order.
    for (auto& [column, value] : assignments(changes)) {
        names += names.empty() ? column : ", " + column;
        marks += marks.empty() ? "?" : ", ?";
        values.push_back(std::move(value));
    }
    SQLite::Statement statement(
        db, std::string("INSERT INTO ") + kName + " (" + names + ") VALUES (" + marks + ")");
    bindValues(statement, values);
    statement.exec();
}

int ProfileEntriesTable::update(SQLite::Database& db, const ProfileEntriesCompanion& changes,
                                const std::string& where, const std::vector<DbValue>& args) const {
    validate(changes, WriteKind::update);
    std::string sets;
    std::vector<DbValue> values;
    for (auto& [column, value] : assignments(changes)) {
        sets += (sets.empty() ? "" : ", ") + column + " = ?";
        values.push_back(std::move(value));
    }
    // With no assignments the text would read "SET  WHERE", which SQLite rejects, so an empty
    // record counts as zero rows changed.
    if (values.empty()) {
        return 0;
    }
    // Parameters are numbered from left to right and SET stands before WHERE, so the condition's
    // arguments must come last. With `active` and `name` present and the condition "id = ?", the
    // statement ends in "SET active = ?, name = ? WHERE id = ?" and binds active as 1, name as 2
    // and the id as 3.
    values.insert(values.end(), args.begin(), args.end());
    SQLite::Statement statement(
        db, std::string("UPDATE ") + kName + " SET " + sets + " WHERE " + where);
    bindValues(statement, values);
    // SQLite counts the rows it matched and wrote, including those whose values were already the
    // same.
    return statement.exec();
}

// Skips validate(), as the value is fixed. Rows already at 0 are written too, so an update hook on
// the connection fires for them as well.
void ProfileEntriesTable::deactivateAll(SQLite::Database& db) const {
    db.exec(std::string("UPDATE ") + kName + " SET active = 0");
}

}  // namespace quil
