#include "app/quil/domain/display_app_version.h"

#include <QRegularExpression>

#include <array>
#include <optional>

namespace quil {
namespace {

// Without Unicode properties "\d" is [0-9]: a version in other digits is no version.
const QRegularExpression& zeroMinorPattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(R"((0\.\d+)\.0)")));
    return pattern;
}

const QRegularExpression& comparablePattern() {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(R"(\d+\.\d+(?:\.\d+)?)")));
    return pattern;
}

using Parts = std::array<qulonglong, 3>;

// major, minor, patch of the display form; a missing patch counts as 0.
std::optional<Parts> partsOf(const QString& version) {
    const QString display = displayAppVersion(version);
    if (!comparablePattern().match(display).hasMatch()) {
        return std::nullopt;
    }
    Parts parts{0, 0, 0};
    const auto groups = display.split(QLatin1Char('.'));
    for (qsizetype i = 0; i < groups.size(); ++i) {
        bool ok = false;
        parts[static_cast<std::size_t>(i)] = groups[i].toULongLong(&ok);
        if (!ok) {
            // More digits than any build could carry: not a version this app compares.
            return std::nullopt;
        }
    }
    return parts;
}

}  // namespace

QString displayAppVersion(const QString& version) {
    const QString core = version.section(QLatin1Char('+'), 0, 0);
    const auto match = zeroMinorPattern().match(core);
    return match.hasMatch() ? match.captured(1) : core;
}

bool newerVersion(const QString& candidate, const QString& installed) {
    const auto next = partsOf(candidate);
    const auto current = partsOf(installed);
    return next && current && *next > *current;
}

}  // namespace quil
