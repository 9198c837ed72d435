/*
 * Decides whether the desktop starts this program at login by reading its autostart entry. The
 * read method loads a bounded number of bytes, decodes them, lets desktopEntry collect the keys of
 * the first group, and compares the program named in Exec with its own. The parsing helpers throw
 * on malformed text; read logs an AppError as a warning and answers false.
 */
#include "app/features/auto_start/launch_at_login.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"
#include "app/utils/text_codec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <map>
#include <optional>

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("XdgLaunchAtLogin"));
    return instance;
}

// A value's escapes: \s, \n, \t, \r and \\.
QString unescapeValue(const QString& value) {
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        // A backslash at the very end has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        // Steps over the escaped character too, so two backslashes followed by n give one
        // backslash and an n, not a line break.
        const QChar next = value[++i];
        switch (next.unicode()) {
            case 's': out += QLatin1Char(' '); break;
            case 'n': out += QLatin1Char('\n'); break;
            case 't': out += QLatin1Char('\t'); break;
            case 'r': out += QLatin1Char('\r'); break;
            // Covers the doubled backslash; an unknown escape just loses its backslash.
            default: out += next; break;
        }
    }
    return out;
}

// The keys of the "[Desktop Entry]" group, which must come first. Throws FormatException for
// anything that is not a group header, a comment, a blank line or a key=value line.
std::map<QString, QString> desktopEntry(const QString& text) {
    std::map<QString, QString> keys;
    bool inEntry = false;
    bool seenGroup = false;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Trimming also drops the carriage return of a CRLF line ending.
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            // True for the first group only. Later groups may carry an Exec of their own, which
            // must not replace the main one; their lines are still checked for form but not
            // stored.
            inEntry = !seenGroup && line == QStringLiteral("[Desktop Entry]");
            if (!seenGroup && !inEntry) {
                throw FormatException(QStringLiteral("the first group is not [Desktop Entry]"));
            }
            seenGroup = true;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Rejects a missing equals sign (-1), an empty key (0) and a key line ahead of the first
        // header.
        if (!seenGroup || equals <= 0) {
            throw FormatException(QStringLiteral("not a desktop entry line"));
        }
        if (inEntry) {
            // Only the first equals sign splits, so "Exec=app --mode=x" keeps "app --mode=x".
            // Trimming comes before unescaping, so a space written as \s at either end survives. A
            // repeated key takes its last value.
            keys.insert_or_assign(line.left(equals).trimmed(), unescapeValue(line.mid(equals + 1).trimmed()));
        }
    }
    if (!seenGroup) {
        throw FormatException(QStringLiteral("no [Desktop Entry] group"));
    }
    return keys;
}

// The program an Exec value starts: its first argument, unquoted. None for an empty value.
std::optional<QString> execProgram(const QString& exec) {
    const QString value = exec.trimmed();
    if (value.isEmpty()) {
        return std::nullopt;
    }
    if (!value.startsWith(QLatin1Char('"'))) {
        // The value is already trimmed, so the first section is never empty: "app --quiet" gives
        // "app".
        return value.section(QRegularExpression(QStringLiteral("\\s+")), 0, 0);
    }
    QString program;
    // Starts after the opening quote and stops at the closing one: "/opt/my app/run" in quotes
    // keeps its space, and arguments after it are ignored.
    for (qsizetype i = 1; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char('"')) {
            return program;
        }
        // Quoting has its own escapes, resolved after those of the value: a backslash takes the
        // next character literally, so an escaped quote does not end the program.
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            program += value[++i];
            continue;
        }
        program += c;
    }
    throw FormatException(QStringLiteral("an unterminated quote in Exec"));
}

// The file a path names, links followed; the path itself when nothing is there.
QString resolvedPath(const QString& path) {
    // Qt returns an empty canonical path when the file does not exist.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(path) : canonical;
}

// Matches the exact text only. An absent key is neither false here nor true in isTrue, so read
// lets a missing switch leave the entry on.
bool isFalse(const std::map<QString, QString>& keys, const char* key) {
    const auto found = keys.find(QString::fromLatin1(key));
    return found != keys.end() && found->second == QStringLiteral("false");
}

bool isTrue(const std::map<QString, QString>& keys, const char* key) {
    const auto found = keys.find(QString::fromLatin1(key));
    return found != keys.end() && found->second == QStringLiteral("true");
}

}  // namespace

XdgLaunchAtLogin::XdgLaunchAtLogin(QString configHome, QString program)
    : m_entryPath(QDir(configHome).filePath(QStringLiteral("autostart/") + QLatin1String(kEntryName))),
      m_program(std::move(program)) {}

std::shared_ptr<XdgLaunchAtLogin> XdgLaunchAtLogin::forThisUser() {
    // A relative XDG_CONFIG_HOME is invalid and is ignored.
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset variable also reads as empty.
    if (configHome.isEmpty() || QDir::isRelativePath(configHome)) {
        configHome = QDir(QDir::homePath()).filePath(QStringLiteral(".config"));
    }
    return std::make_shared<XdgLaunchAtLogin>(configHome, QCoreApplication::applicationFilePath());
}

QCoro::Task<bool> XdgLaunchAtLogin::isEnabled() {
    // Nothing is awaited: the file is read on the calling thread.
    co_return read();
}

bool XdgLaunchAtLogin::read() const {
    QFile file(m_entryPath);
    // No entry is the ordinary "off" and logs no warning.
    if (!file.exists()) {
        return false;
    }
    try {
        if (!file.open(QIODevice::ReadOnly)) {
            throw FileSystemException(QStringLiteral("the autostart entry cannot be read: ") + file.errorString(), m_entryPath,
                                      std::nullopt);
        }
        // One byte past the limit is enough to tell an oversized file from one of exactly the
        // limit, without loading the rest.
        const QByteArray bytes = file.read(kMostEntryBytes + 1);
        if (bytes.size() > kMostEntryBytes) {
            throw FormatException(QStringLiteral("the autostart entry is too large"));
        }
        const auto text = decodeUtf8Strict(bytes);
        if (!text) {
            throw FormatException(QStringLiteral("the autostart entry is not UTF-8"));
        }
        const auto keys = desktopEntry(*text);
        const auto type = keys.find(QStringLiteral("Type"));
        const auto exec = keys.find(QStringLiteral("Exec"));
        // A well-formed entry that starts no application is off without a warning, unlike a
        // malformed one.
        if (type == keys.end() || type->second != QStringLiteral("Application") || exec == keys.end()) {
            return false;
        }
        if (isTrue(keys, "Hidden") || isFalse(keys, "X-GNOME-Autostart-enabled")) {
            return false;
        }
        const auto program = execProgram(exec->second);
        if (!program) {
            return false;
        }
        // A path is compared by the file it leads to, so a link to this program matches. A bare
        // name is compared with the file name alone, without a search of PATH: "app" matches
        // "/usr/bin/app".
        if (program->contains(QLatin1Char('/'))) {
            return resolvedPath(*program) == resolvedPath(m_program);
        }
        return *program == QFileInfo(m_program).fileName();
    } catch (const AppError&) {
        logger().warning(QStringLiteral("the autostart entry is not usable; counted as off"), ErrorPtr::current());
        return false;
    }
}

}  // namespace quil
