#include "app/quil/domain/home_error_center.h"

#include "app/core/events/app_log.h"
#include "app/core/utils/validators.h"

#include <QRegularExpression>

#include <algorithm>

namespace quil {
namespace {

// \b, \d and the letter classes stay ASCII (the engine's default), so Cyrillic text next to a
// match is kept; blanks are every Unicode blank, so an address ends at a no-break space too.
#define BLANK "[" QUIL_UNICODE_BLANKS "]"
#define NON_BLANK "[^" QUIL_UNICODE_BLANKS "]"

const QRegularExpression& stackFrame() {
    static const QRegularExpression pattern(QStringLiteral("\\n" BLANK "*#\\d+" BLANK));
    return pattern;
}

struct Mask {
    QRegularExpression pattern;
    QString replacement;
};

// In order: a credential's name must still be there when its value is masked, and a long
// address must go whole before its parts could pass for keys.
const std::vector<Mask>& masks() {
    static const std::vector<Mask> list = {
        {QRegularExpression(QStringLiteral("\\b[A-Za-z][A-Za-z0-9+.-]*://" NON_BLANK "+")),
         QStringLiteral("[адрес скрыт]")},
        {QRegularExpression(QStringLiteral("\\bBearer" BLANK "+" NON_BLANK "+"),
                            QRegularExpression::CaseInsensitiveOption),
         QStringLiteral("Bearer [скрыто]")},
        {QRegularExpression(
             QStringLiteral("\\b(?:token|password|passwd|secret|private[_ -]?key|public[_ -]?key)" BLANK
                            "*[:=]" BLANK "*" NON_BLANK "+"),
             QRegularExpression::CaseInsensitiveOption),
         QStringLiteral("[ключ скрыт]")},
        {QRegularExpression(QStringLiteral("\\b[A-Za-z0-9_+/=-]{40,}\\b")),
         QStringLiteral("[ключ скрыт]")},
    };
    return list;
}

#undef BLANK
#undef NON_BLANK

// The engine matches nothing at all in text with a broken UTF-16 pair, which would let an
// address or key after it through unmasked: such halves become U+FFFD first.
QString withWholeCharacters(const QString& text) {
    QString result = text;
    for (qsizetype i = 0; i < result.size(); ++i) {
        if (result[i].isHighSurrogate() && i + 1 < result.size() && result[i + 1].isLowSurrogate()) {
            ++i;
        } else if (result[i].isSurrogate()) {
            result[i] = QChar::ReplacementCharacter;
        }
    }
    return result;
}

}  // namespace

HomeErrorCenter::HomeErrorCenter(const Clock& clock, Report report, QObject* parent)
    : ChangeNotifier(parent), m_clock(clock), m_report(std::move(report)) {}

HomeErrorCenter::Report HomeErrorCenter::defaultReport() {
    return [](const HomeErrorEntry& entry) { AppLog::reportHomeError(entry); };
}

QString HomeErrorCenter::safeText(const QString& text) {
    QString result = withWholeCharacters(text);
    if (const auto frame = stackFrame().match(result); frame.hasMatch()) {
        result.truncate(frame.capturedStart());
    }
    for (const auto& mask : masks()) {
        result.replace(mask.pattern, mask.replacement);
    }
    return trimUnicode(result);
}

QDateTime HomeErrorCenter::now() const {
    const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(
        m_clock.now().time_since_epoch());
    return QDateTime::fromMSecsSinceEpoch(sinceEpoch.count());
}

std::optional<std::size_t> HomeErrorCenter::newestLive(const QString& source) const {
    for (std::size_t index = m_entries.size(); index-- > 0;) {
        if (m_entries[index].source == source && m_entries[index].isLive()) {
            return index;
        }
    }
    return std::nullopt;
}

void HomeErrorCenter::update(const QString& source, const QString& title, const QString& message) {
    if (isDisposed()) {
        return;
    }
    const QString safeTitle = safeText(title);
    const QString safeMessage = safeText(message);
    if (source.isEmpty() || safeTitle.isEmpty() || safeMessage.isEmpty()) {
        return;
    }
    const QDateTime at = now();
    if (const auto live = newestLive(source)) {
        auto& entry = m_entries[*live];
        if (entry.title == safeTitle && entry.message == safeMessage) {
            return;
        }
        entry = entry.copy(at, std::nullopt, true);
    }
    HomeErrorEntry added{.id = m_nextId++,
                         .source = source,
                         .title = safeTitle,
                         .message = safeMessage,
                         .at = at};
    m_entries.push_back(added);
    try {
        if (m_report) {
            m_report(added);
        }
    } catch (...) {
        // The event log is a by-product; the problem is recorded all the same.
    }
    notifyListeners();
}

void HomeErrorCenter::resolve(const QString& source) {
    if (isDisposed()) {
        return;
    }
    const auto live = newestLive(source);
    if (!live) {
        return;
    }
    auto& entry = m_entries[*live];
    entry = entry.copy(now());
    notifyListeners();
}

void HomeErrorCenter::markSeen(const QSet<int>& ids) {
    if (isDisposed()) {
        return;
    }
    bool changed = false;
    for (auto& entry : m_entries) {
        if (!entry.seen && ids.contains(entry.id)) {
            entry = entry.copy(std::nullopt, true);
            changed = true;
        }
    }
    if (changed) {
        notifyListeners();
    }
}

std::vector<HomeErrorEntry> HomeErrorCenter::entries() const {
    return {m_entries.rbegin(), m_entries.rend()};
}

int HomeErrorCenter::activeCount() const {
    return static_cast<int>(std::ranges::count_if(
        m_entries, [](const HomeErrorEntry& entry) { return entry.isLive(); }));
}

}  // namespace quil
