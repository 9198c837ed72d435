/*
 * Turns a stored report into one short Russian text on the likely cause. A readable site check
 * among the details answers first, with its own conclusion. Otherwise Evidence flattens the report
 * and its diagnostic maps into one lower-case text, and blackBoxHypothesis asks its predicates in
 * a fixed order, where the first that holds decides. That order is part of the logic: a report
 * often shows several signs at once, and moving a test changes the answer.
 */
#include "app/quil/domain/black_box_hypothesis.h"

#include "app/quil/domain/black_box_number.h"
#include "app/quil/domain/site_diagnostic_record.h"

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <initializer_list>
#include <optional>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

// The walk keeps the evidence small whatever a report stores: eight levels below a section's
// root, the first 256 items of a list, and no new value once the text passes 64000 characters.
constexpr int kDeepestWalk = 8;
constexpr std::size_t kMostListItems = 256;
constexpr qsizetype kMostEvidenceLength = 64'000;

// The hyphens in "Wi‑Fi", "DNS‑ответ", "VPN‑маршрут" and "VPN‑узел" are non-breaking (U+2011), so
// the card never breaks a line inside those words.
const QString kRouteChangedDuringCheck = QStringLiteral(
    "Предварительно: во время проверки сайта подключение изменилось или приложение ушло в фон. Результат не "
    "описывает один маршрут \u2014 повторите проверку.");
// Wrapped around the site check's own conclusion, which has to read as a full sentence between the
// two.
const QString kSiteCheckPrefix = QStringLiteral("Предварительно: ");
const QString kSiteCheckSuffix =
    QStringLiteral(" Это результат с устройства на момент замера, а не текущая проверка Velmor.");
const QString kRecovered = QStringLiteral(
    "Предварительно: сбой был временным. Последующая проверка показала, что связь с сервером восстановилась.");
const QString kOffline = QStringLiteral(
    "Предварительно: в момент сбоя само устройство не видело доступа в интернет. Сначала стоит проверить "
    "Wi\u2011Fi или мобильную сеть, а затем VPN.");
const QString kVpnNotUp = QStringLiteral(
    "Предварительно: действие произошло, когда VPN ещё не был подключён или уже отключался. Трафик мог не "
    "успеть попасть в туннель.");
// The DNS, timeout and unclear findings each have a server and a client wording, chosen by the
// report's kind.
const QString kServerDns = QStringLiteral(
    "Предварительно: Velmor не получил корректный DNS\u2011ответ через проверяемый VPN\u2011маршрут. Возможен "
    "временный сбой DNS или самого выходного узла.");
const QString kClientDns = QStringLiteral(
    "Предварительно: VPN мог подключиться, но имена сайтов не разрешались. Похоже на сбой DNS внутри маршрута, "
    "а не на проблему самого сайта.");
const QString kOpenAiRejected = QStringLiteral(
    "Предварительно: маршрут до OpenAI дошёл до сервиса, но сервис отклонил запрос. Чаще всего так проявляется "
    "ограничение выходного IP или защита сайта.");
const QString kRejected = QStringLiteral(
    "Предварительно: соединение дошло до сервиса, но он отклонил запрос. Вероятна защита сайта или ограничение "
    "выходного IP, а не полный обрыв интернета.");
const QString kServerTimeout = QStringLiteral(
    "Предварительно: Velmor не смог вовремя установить соединение через выбранный VPN\u2011узел. Сервер или "
    "путь до него могли быть временно недоступны.");
const QString kClientTimeout = QStringLiteral(
    "Предварительно: запрос не успел пройти через VPN\u2011маршрут. Возможны потеря связи с выходным сервером "
    "или слишком долгий ответ.");
const QString kServerError = QStringLiteral(
    "Предварительно: связь до сервиса была, но он ответил серверной ошибкой. Вероятнее временная проблема "
    "сервиса или выходного узла, чем устройства.");
const QString kRouteChanged = QStringLiteral(
    "Предварительно: во время действия менялся VPN\u2011маршрут. Короткий обрыв при переключении мог прервать "
    "запрос.");
const QString kOpenAiRoute = QStringLiteral(
    "Предварительно: проблема похожа на маршрут именно до OpenAI. Для точного вывода не хватает сохранённого "
    "ответа контрольной проверки.");
const QString kServerUnclear = QStringLiteral(
    "Предварительно: одна из быстрых проверок Velmor зафиксировала отклонение. Сохранённых признаков пока "
    "недостаточно, чтобы отделить сбой узла от сбоя сервиса.");
const QString kClientUnclear = QStringLiteral(
    "Предварительно: по сохранённым данным нельзя надёжно отделить сбой VPN от ошибки самого сервиса. Нужно "
    "сверить событие с проверками маршрута и DNS.");

// The text form of a map entry's value in the evidence; maps and lists have none of their own.
QString entryText(const Json& value) {
    // These forms are what the predicates search for: a boolean false and the string "false" under
    // vpn_connected both give "vpn_connected: false".
    switch (value.type()) {
    case Json::value_t::string:
        return QString::fromStdString(value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    case Json::value_t::null:
        return QStringLiteral("null");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return blackBoxNumberText(value);
    default:
        // The key's line then ends after the colon, and walk writes the nested entries on lines of
        // their own.
        return {};
    }
}

// What a report says about itself, as one lower-case text: its title, description and kind, then
// "key: value" lines for the entries of its diagnostic maps.
class Evidence {
public:
    // Without details only the title, description and kind are searched. Section ids and titles
    // are left out of the text.
    Evidence(const BlackBoxReport& report, const BlackBoxReportDetails* details) {
        m_text = report.title + u'\n' + report.description + u'\n' + blackBoxReportKindName(report.kind);
        if (details != nullptr) {
            for (const auto& section : details->sections) {
                walk(section.data(), 0);
            }
        }
        // Lowered once, after everything is gathered, so the words and patterns below must be
        // written in lower case.
        m_text = m_text.toLower();
    }

    bool recovery() const {
        return has({u"transition: recovery", u"связь восстановлена", u"recovery"});
    }
    bool offline() const {
        return has({u"online: false", u"connection_type: none"});
    }
    bool vpnDisconnected() const {
        // The last word is found in any key that ends in "state", such as "tunnel_state:
        // disconnected".
        return has({u"vpn_connected: false", u"vpn_state: disconnected", u"state: disconnected"});
    }
    bool dnsFailure() const {
        // A stored code of 0 (no error) or none anywhere clears every other code: the check
        // that recorded it resolved names, so the DNS is not the suspect.
        static const QRegularExpression cleared(QStringLiteral("dns_rcode\\s*:\\s*(?:0|null)"),
                                                QRegularExpression::UseUnicodePropertiesOption);
        // The plain words count whatever codes are stored. A lone "dns_rcode: 2" is a failure;
        // together with a "dns_rcode: 0" elsewhere it is not.
        return has({u"nxdomain", u"dns не", u"dns ошиб", u"dns_failure"}) ||
               (m_text.contains(u"dns_rcode") && !cleared.match(m_text).hasMatch());
    }
    bool rejected() const {
        // Up to eight characters other than digits may stand between the name and the code. In
        // "http_status: 403" nine follow "http", so the longer name is the one that matches, with
        // two in between.
        static const QRegularExpression status(QStringLiteral("(?:http|http_status)[^0-9]{0,8}(?:401|403)"));
        return status.match(m_text).hasMatch();
    }
    bool timeoutOrUnreachable() const {
        return has({u"timeout", u"тайм-аут", u"таймаут", u"unreachable", u"connection refused", u"connect_error",
                    u"socks_reply", u"недоступен", u"не ответил"});
    }
    bool serverError() const {
        // The same distance rule as in rejected(), here for a 5 followed by two more digits:
        // "http_status: 502" matches.
        static const QRegularExpression status(QStringLiteral("(?:http|http_status)[^0-9]{0,8}5[0-9]{2}"));
        return status.match(m_text).hasMatch();
    }
    bool routeChanged() const {
        return m_text.contains(u"route_changed: true");
    }
    bool openAi() const {
        // Used twice: to word a rejection more closely, and by itself as the weakest sign, when no
        // other predicate held.
        return has({u"chatgpt", u"chat-gpt", u"openai", u"open ai"});
    }

private:
    bool has(std::initializer_list<QStringView> words) const {
        for (const auto word : words) {
            if (m_text.contains(word)) {
                return true;
            }
        }
        return false;
    }

    void walk(const Json& value, int depth) {
        // A section's root has depth 0, so depth 8 is still read and 9 is not. The length is
        // tested on entry, so an object already begun is written to its end.
        if (depth > kDeepestWalk || m_text.size() > kMostEvidenceLength || value.is_null()) {
            return;
        }
        if (value.is_object()) {
            for (const auto& [key, entry] : value.items()) {
                // Nested keys are not joined into a path: {"dns": {"rcode": 2}} gives the lines
                // "dns: " and "rcode: 2", which do not contain "dns_rcode".
                m_text += QString::fromStdString(key);
                m_text += QStringLiteral(": ");
                m_text += entryText(entry);
                m_text += u'\n';
                walk(entry, depth + 1);
            }
        } else if (value.is_array()) {
            const std::size_t count = std::min(value.size(), kMostListItems);
            for (std::size_t i = 0; i < count; ++i) {
                // Only maps write text, so a bare string in a list leaves no trace, while the maps
                // inside a list do.
                walk(value[i], depth + 1);
            }
        }
    }

    QString m_text;
};

// The answer of the first "measurements" section holding a site check that reads as valid.
std::optional<QString> siteCheckAnswer(const BlackBoxReportDetails& details) {
    for (const auto& section : details.sections) {
        const Json& data = section.data();
        if (section.id() != u"measurements" || !data.is_object()) {
            continue;
        }
        const auto site = data.find("site_diagnostic");
        if (site == data.end() || !site->is_object()) {
            continue;
        }
        std::optional<SiteDiagnosticResult> result;
        try {
            result = SiteDiagnosticResult::fromJson(*site);
        } catch (const FormatException&) {
            // An unreadable check does not end the search, as a later section may hold a good one.
            // Exceptions of other types pass to the caller.
            continue;
        }
        const auto connection = site->find("connection");
        if (connection != site->end() && connection->is_object()) {
            const auto changed = connection->find("route_changed");
            // A missing flag or one that is not a boolean counts as unchanged. The flag is read
            // only after the check has parsed, so a malformed check cannot give this answer.
            if (changed != connection->end() && changed->is_boolean() && changed->get<bool>()) {
                return kRouteChangedDuringCheck;
            }
        }
        return kSiteCheckPrefix + result->conclusion() + kSiteCheckSuffix;
    }
    return std::nullopt;
}

}  // namespace

QString blackBoxHypothesis(const BlackBoxReport& report, const BlackBoxReportDetails* details) {
    if (details != nullptr) {
        // A measured result outranks words found in the text, so the predicates are not asked at
        // all.
        if (auto answer = siteCheckAnswer(*details)) {
            return *std::move(answer);
        }
    }
    const Evidence evidence(report, details);
    const bool server = report.kind == BlackBoxReportKind::server;
    // Comes first because a report of a recovery can still hold the words of the failure before
    // it, such as "timeout".
    if (evidence.recovery()) {
        return kRecovered;
    }
    // Without internet access, DNS errors and timeouts are to be expected, so this must be settled
    // before they are blamed on the VPN.
    if (evidence.offline()) {
        return kOffline;
    }
    // A server report describes the service's own checks, which run whatever the user's VPN does.
    if (evidence.vpnDisconnected() && !server) {
        return kVpnNotUp;
    }
    if (evidence.dnsFailure()) {
        return server ? kServerDns : kClientDns;
    }
    // A 401 or 403 shows that the service was reached, so it outweighs a "timeout" elsewhere in
    // the text.
    if (evidence.rejected()) {
        return evidence.openAi() ? kOpenAiRejected : kRejected;
    }
    // Asked before the server errors: "http 504 gateway timeout" matches both and is answered as a
    // timeout.
    if (evidence.timeoutOrUnreachable()) {
        return server ? kServerTimeout : kClientTimeout;
    }
    if (evidence.serverError()) {
        return kServerError;
    }
    // A route change can accompany other failures, so it explains the report only when no more
    // specific sign was found.
    if (evidence.routeChanged()) {
        return kRouteChanged;
    }
    if (evidence.openAi()) {
        return kOpenAiRoute;
    }
    return server ? kServerUnclear : kClientUnclear;
}

}  // namespace quil
