#include "app/quil/ui/update/app_update_notes.h"

#include <QRegularExpression>

#include <algorithm>

namespace quil {

namespace {

constexpr qsizetype kLongestSummary = 220;
constexpr qsizetype kCutAt = 217;
// A space at or before this position would cut the summary too short; it is cut at kCutAt.
constexpr qsizetype kShortestSpaceCut = 120;

const QString kNoSummary = QStringLiteral("Доступна новая версия приложения.");

// White space as the notes' authors type it, no-break spaces included.
const QRegularExpression& bullet() {
    static const QRegularExpression pattern(QStringLiteral("^[-−–—•]\\s+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// A bullet line as the summary finds it: the bullet may follow white space.
const QRegularExpression& indentedBullet() {
    static const QRegularExpression pattern(QStringLiteral("^\\s*[-−–—•]\\s+"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression& lineBreak() {
    static const QRegularExpression pattern(QStringLiteral("\\r?\\n"));
    return pattern;
}

const QRegularExpression& sentenceGap() {
    static const QRegularExpression pattern(QStringLiteral("(?<=[.!?])\\s+(?=[А-ЯЁA-Z])"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression& whiteSpaceRun() {
    static const QRegularExpression pattern(QStringLiteral("\\s+"), QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

bool startsWithBullet(const QString& line) {
    return bullet().match(line.trimmed()).hasMatch();
}

QString rightTrimmed(QString text) {
    qsizetype end = text.size();
    while (end > 0 && text.at(end - 1).isSpace()) {
        --end;
    }
    text.truncate(end);
    return text;
}

}  // namespace

QStringList appUpdateNoteItems(const QString& notes) {
    QStringList lines;
    for (const QString& line : notes.trimmed().split(lineBreak())) {
        if (!line.trimmed().isEmpty()) {
            lines << line;
        }
    }
    const auto firstBullet = std::find_if(lines.begin(), lines.end(), startsWithBullet);
    QStringList items;
    if (firstBullet != lines.end()) {
        items = QStringList(firstBullet, lines.end());
    } else if (lines.size() == 1) {
        items = lines.front().split(sentenceGap());
    } else {
        items = lines;
    }
    for (QString& item : items) {
        item = item.trimmed().remove(bullet());
    }
    return items;
}

QString appUpdateSummary(const QString& notes) {
    QStringList introduction;
    for (const QString& line : notes.split(lineBreak())) {
        if (indentedBullet().match(line).hasMatch()) {
            break;
        }
        introduction << line;
    }
    QString summary = introduction.join(QLatin1Char('\n')).trimmed();
    if (!summary.isEmpty()) {
        summary.replace(whiteSpaceRun(), QStringLiteral(" "));
    } else {
        summary = appUpdateNoteItems(notes).mid(0, 2).join(QLatin1Char(' '));
    }
    if (summary.isEmpty()) {
        return kNoSummary;
    }
    if (summary.size() <= kLongestSummary) {
        return summary;
    }
    const qsizetype space = summary.lastIndexOf(QLatin1Char(' '), kCutAt);
    qsizetype cut = space > kShortestSpaceCut ? space : kCutAt;
    // Position 217 may fall between the halves of a character outside the basic plane (an
    // emoji); the cut moves before the whole character.
    if (summary.at(cut - 1).isHighSurrogate() && summary.at(cut).isLowSurrogate()) {
        --cut;
    }
    return rightTrimmed(summary.left(cut)) + QStringLiteral("…");
}

}  // namespace quil
