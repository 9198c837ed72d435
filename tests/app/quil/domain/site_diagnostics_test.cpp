#include "app/quil/domain/site_diagnostics.h"

#include "tests/support/async_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/scripted_site_session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <QRegularExpression>

#include <stdexcept>

namespace quil {

inline void PrintTo(const SiteDiagnosticStage& stage, std::ostream* out) {
    *out << stage.toJson().dump();
}

namespace {

using namespace std::chrono_literals;
using Kind = SiteDiagnosticStageKind;
using Status = SiteDiagnosticStatus;
using Error = SiteDiagnosticErrorKind;
using Conclusion = SiteDiagnosticConclusionKind;
using test::SiteStep;

const QString G = QStringLiteral("Введите публичный домен или HTTPS-ссылку, например example.com.");
const QString P = QStringLiteral("Проверка поддерживает только HTTPS на стандартном порту 443.");
const QString I = QStringLiteral("Для домена с нелатинскими символами укажите его ASCII-форму (xn--…).");
const QString N = QStringLiteral("Укажите публичное доменное имя, а не IP-адрес.");
const QString L = QStringLiteral("Локальные и служебные домены этой проверкой не поддерживаются.");

const QString S = QStringLiteral(" Проверено через текущую сеть устройства; правило маршрута и выходной IP не определялись.");

// The normalised host, or the message of the input error.
QString normalized(const QString& input) {
    try {
        return normalizeSiteDiagnosticHost(input);
    } catch (const SiteDiagnosticInputException& error) {
        return error.message();
    }
}

TEST(SiteDiagnosticHostTest, NormalisesOrRefusesWithTheRightMessage) {
    const QString label63(63, QLatin1Char('a'));
    const struct {
        QString input;
        QString expected;
    } cases[] = {
        {QStringLiteral("HTTPS://Example.COM.:443/a?b#c"), QStringLiteral("example.com")},
        {QStringLiteral("  Example.com \t"), QStringLiteral("example.com")},
        {QStringLiteral("\u00a0\ufeffexample.com\u2003"), QStringLiteral("example.com")},
        {QStringLiteral("user@Example.com"), QStringLiteral("example.com")},
        {QStringLiteral("https://user:secret@example.com:0443/path"), QStringLiteral("example.com")},
        {QStringLiteral("https://example.com:/"), QStringLiteral("example.com")},
        {QStringLiteral("xn--e1afmkfd.xn--p1ai"), QStringLiteral("xn--e1afmkfd.xn--p1ai")},
        {QStringLiteral("sub.xn--80ak6aa92e.com?q=1"), QStringLiteral("sub.xn--80ak6aa92e.com")},
        {label63 + QStringLiteral(".com"), label63 + QStringLiteral(".com")},
        {QStringLiteral("a-b.example.co.uk"), QStringLiteral("a-b.example.co.uk")},
        {QStringLiteral("http://example.com"), G},
        {QStringLiteral("ftp://example.com"), G},
        {QStringLiteral("https:example.com"), G},
        {QStringLiteral("https://"), G},
        {QStringLiteral("https://user@/path"), G},
        {QStringLiteral("example.com:https"), G},
        {QStringLiteral("example.com:8443"), P},
        {QStringLiteral("https://example.com:80/"), P},
        {QStringLiteral("https://[2001:db8::1]:8443/"), P},
        {QStringLiteral("пример.рф"), I},
        {QStringLiteral("https://Пример.рф/"), I},
        {QStringLiteral("https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.xn--p1ai/"), I},
        {QStringLiteral("ex%61mple.com"), I},
        // The Kelvin sign lower-cases to a Latin k; judged as typed, it is not ASCII.
        {QStringLiteral("example.co\u212a"), I},
        {QStringLiteral("93.184.216.34"), N},
        {QStringLiteral("https://93.184.216.34:443/"), N},
        {QStringLiteral("example.123"), N},
        {QStringLiteral("[2001:db8::1]"), G},
        {QStringLiteral("[example.com]"), G},
        {QStringLiteral("localhost"), G},
        {QStringLiteral("printer.local"), L},
        {QStringLiteral("router.home.arpa"), L},
        {QStringLiteral("home.arpa"), L},
        {QStringLiteral("Service.Internal."), L},
        {QStringLiteral("www.example"), L},
        {QStringLiteral("x.onion"), L},
        {QStringLiteral("mytest.com"), QStringLiteral("mytest.com")},
        {QString(64, QLatin1Char('a')) + QStringLiteral(".com"), G},
        {QStringLiteral("-example.com"), G},
        {QStringLiteral("example-.com"), G},
        {QStringLiteral("exa_mple.com"), G},
        {QStringLiteral("example..com"), G},
        {QStringLiteral("example.com.."), G},
        {QStringLiteral("exa mple.com"), G},
        {QStringLiteral("exa\tmple.com"), G},
        {QStringLiteral("example.com\\path"), G},
        {QStringLiteral("exam\u007fple.com"), G},
        {QStringLiteral("a.") + QString(4095, QLatin1Char('b')), G},
        {QString(), G},
        {QStringLiteral(" \t "), G},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.input.toStdString());
        const QString outcome = normalized(row.input);
        EXPECT_EQ(outcome, row.expected);
        if (outcome == row.expected && !QStringList{G, P, I, N, L}.contains(outcome)) {
            EXPECT_EQ(normalized(outcome), outcome) << "not idempotent";
        }
    }
    // 253 characters is the longest host; the same name with one more label character is refused
    // for its length alone.
    const QString longest = QStringLiteral("%1.%1.%1.%2").arg(label63, QString(61, QLatin1Char('a')));
    ASSERT_EQ(longest.size(), 253);
    EXPECT_EQ(normalized(longest), longest);
    EXPECT_EQ(normalized(longest + QLatin1Char('a')), G);
}

// --- engine ---------------------------------------------------------------------------------

SiteDiagnosticStage ok(Kind kind, qint64 ms) {
    return {.stage = kind, .status = Status::ok, .durationMs = ms};
}
SiteDiagnosticStage failed(Kind kind, Status status, Error error, qint64 ms) {
    return {.stage = kind, .status = status, .durationMs = ms, .errorKind = error};
}
SiteDiagnosticStage skipped(Kind kind) {
    return failed(kind, Status::skipped, Error::dependencyFailed, 0);
}

// Stages answer after 120, 80, 150 and 200 ms unless a row says otherwise.
test::SiteScript reaching(SiteStep http) {
    return {{Kind::dns, SiteStep::addressCount(2, 120ms)},
            {Kind::tcp, SiteStep::answer(80ms)},
            {Kind::tls, SiteStep::answer(150ms)},
            {Kind::http, std::move(http)}};
}
test::SiteScript failingAt(Kind kind, SiteStep step) {
    auto script = reaching(SiteStep::reply(200, std::nullopt, 200ms));
    script[kind] = std::move(step);
    return script;
}

const SiteDiagnosticStage kDnsOk{.stage = Kind::dns, .status = Status::ok, .durationMs = 120, .dnsAddressCount = 2};

std::vector<SiteDiagnosticStage> reachedHttp(SiteDiagnosticStage http) {
    return {kDnsOk, ok(Kind::tcp, 80), ok(Kind::tls, 150), std::move(http)};
}
std::vector<SiteDiagnosticStage> endedAt(SiteDiagnosticStage stage) {
    std::vector<SiteDiagnosticStage> stages{kDnsOk, ok(Kind::tcp, 80), ok(Kind::tls, 150)};
    const auto at = static_cast<std::size_t>(stage.stage);
    stages.resize(at);
    stages.push_back(stage);
    for (auto kind : kSiteDiagnosticStageKinds) {
        if (static_cast<std::size_t>(kind) > at) {
            stages.push_back(skipped(kind));
        }
    }
    return stages;
}
SiteDiagnosticStage httpAnswer(qint64 code, std::optional<QString> redirect = std::nullopt) {
    SiteDiagnosticStage stage{.stage = Kind::http, .status = Status::ok, .durationMs = 200, .httpCode = code,
                              .redirectHost = std::move(redirect)};
    if (code >= 400) {
        stage.status = Status::error;
        stage.errorKind = Error::httpStatus;
    }
    return stage;
}

ErrorPtr foreignError() {
    return ErrorPtr::capture(std::make_exception_ptr(std::runtime_error("socket library broke")));
}

struct ConclusionRow {
    const char* name;
    test::SiteScript script;
    std::vector<SiteDiagnosticStage> stages;
    Conclusion kind;
    QString sentence;
};

std::vector<ConclusionRow> conclusionRows() {
    const QString network = QStringLiteral(
        "Система сообщила, что сеть недоступна. Проверка не позволяет определить состояние самого сайта или VPN.");
    const QString noDns = QStringLiteral(
        "Не удалось получить DNS-ответ. Возможны проблема DNS, сети или доменного имени. Точная причина не "
        "установлена.");
    const QString noTcp = QStringLiteral(
        "Не удалось установить TCP-соединение на порту 443 по проверенным адресам. Возможны проблема сети, "
        "фильтрация или недоступность сайта. Точная причина не установлена.");
    const QString noTls = QStringLiteral(
        "Не удалось установить проверенное TLS-соединение. Возможны проблема сертификата, несовместимость или "
        "вмешательство в соединение. Точная причина не установлена.");
    const QString noHeaders = QStringLiteral(
        "Не удалось получить корректные HTTPS-заголовки. Возможны ограничения автоматических запросов или "
        "проблема соединения. Точная причина не установлена.");
    const auto late = [](const char* stage) {
        return QStringLiteral("Этап %1 не завершился вовремя. Возможны задержка сети, фильтрация или проблема сайта; "
                              "причина не установлена.")
                   .arg(QLatin1String(stage)) +
               S;
    };
    const auto fail = [](const char* kind, std::chrono::milliseconds after) {
        return SiteStep::fail(QString::fromLatin1(kind), after);
    };
    return {
        {"301 with a redirect host", reaching(SiteStep::reply(301, QStringLiteral("www.example.org"), 200ms)),
         reachedHttp(httpAnswer(301, QStringLiteral("www.example.org"))), Conclusion::reachable,
         QStringLiteral("Сайт ответил HTTP 301 и предложил перенаправление. Переход по нему не выполнялся.") + S},
        {"200", reaching(SiteStep::reply(200, std::nullopt, 200ms)), reachedHttp(httpAnswer(200)),
         Conclusion::reachable,
         QStringLiteral("Корень сайта ответил HTTP 200. Отдельные страницы, вход в аккаунт и видео не проверялись.") +
             S},
        {"399 is still a redirect", reaching(SiteStep::reply(399, std::nullopt, 200ms)), reachedHttp(httpAnswer(399)),
         Conclusion::reachable,
         QStringLiteral("Сайт ответил HTTP 399 и предложил перенаправление. Переход по нему не выполнялся.") + S},
        {"401", reaching(SiteStep::reply(401, std::nullopt, 200ms)), reachedHttp(httpAnswer(401)),
         Conclusion::httpError,
         QStringLiteral("Сайт ответил HTTP 401: для ресурса требуется авторизация. Соединение с сайтом установлено.") +
             S},
        {"403", reaching(SiteStep::reply(403, std::nullopt, 200ms)), reachedHttp(httpAnswer(403)),
         Conclusion::httpError,
         QStringLiteral("Сайт ответил HTTP 403: возможны защита от автоматических запросов или ограничение доступа. "
                        "Это само по себе не означает сбой VPN.") +
             S},
        {"400", reaching(SiteStep::reply(400, std::nullopt, 200ms)), reachedHttp(httpAnswer(400)),
         Conclusion::httpError,
         QStringLiteral("Сайт ответил HTTP 400. Корневой ресурс может не поддерживать запрос HEAD; соединение с "
                        "сайтом установлено.") +
             S},
        {"404", reaching(SiteStep::reply(404, std::nullopt, 200ms)), reachedHttp(httpAnswer(404)),
         Conclusion::httpError,
         QStringLiteral("Сайт ответил HTTP 404. Корневой ресурс может не поддерживать запрос HEAD; соединение с "
                        "сайтом установлено.") +
             S},
        {"429", reaching(SiteStep::reply(429, std::nullopt, 200ms)), reachedHttp(httpAnswer(429)),
         Conclusion::httpError,
         QStringLiteral("Сайт ответил HTTP 429: запросы временно ограничены. Соединение с сайтом установлено.") + S},
        {"500", reaching(SiteStep::reply(500, std::nullopt, 200ms)), reachedHttp(httpAnswer(500)),
         Conclusion::httpError,
         QStringLiteral("Сайт или промежуточный узел ответил HTTP 500: возможна ошибка сервиса. Это не доказывает сбой "
                        "VPN.") +
             S},
        {"502", reaching(SiteStep::reply(502, std::nullopt, 200ms)), reachedHttp(httpAnswer(502)),
         Conclusion::httpError,
         QStringLiteral("Сайт или промежуточный узел ответил HTTP 502: возможна ошибка сервиса. Это не доказывает сбой "
                        "VPN.") +
             S},
        {"network down while resolving", failingAt(Kind::dns, fail("network_unavailable", 30ms)),
         endedAt(failed(Kind::dns, Status::error, Error::networkUnavailable, 30)), Conclusion::dnsError, network + S},
        {"network down while connecting", failingAt(Kind::tcp, fail("network_unavailable", 40ms)),
         endedAt(failed(Kind::tcp, Status::error, Error::networkUnavailable, 40)), Conclusion::tcpError, network + S},
        {"network down while requesting", failingAt(Kind::http, fail("network_unavailable", 10ms)),
         endedAt(failed(Kind::http, Status::error, Error::networkUnavailable, 10)), Conclusion::httpError,
         network + S},
        {"resolver failure", failingAt(Kind::dns, fail("dns_failed", 300ms)),
         endedAt(failed(Kind::dns, Status::error, Error::dnsFailed, 300)), Conclusion::dnsError, noDns + S},
        {"connection refused", failingAt(Kind::tcp, fail("connection_refused", 5ms)),
         endedAt(failed(Kind::tcp, Status::error, Error::connectionRefused, 5)), Conclusion::tcpError, noTcp + S},
        {"host unreachable", failingAt(Kind::tcp, fail("destination_unreachable", 7ms)),
         endedAt(failed(Kind::tcp, Status::error, Error::destinationUnreachable, 7)), Conclusion::tcpError, noTcp + S},
        {"handshake failed", failingAt(Kind::tls, fail("tls_verification_or_handshake_failed", 90ms)),
         endedAt(failed(Kind::tls, Status::error, Error::tlsVerificationOrHandshakeFailed, 90)), Conclusion::tlsError,
         noTls + S},
        {"connection closed before the headers", failingAt(Kind::http, fail("connection_closed", 60ms)),
         endedAt(failed(Kind::http, Status::error, Error::connectionClosed, 60)), Conclusion::inconclusive,
         noHeaders + S},
        {"fake-IP answer", failingAt(Kind::dns, fail("proxy_address_unverifiable", 15ms)),
         endedAt(failed(Kind::dns, Status::skipped, Error::proxyAddressUnverifiable, 15)), Conclusion::unsupported,
         QStringLiteral("DNS вернул служебный адрес, который может принадлежать прокси (fake-IP). Проверка такого "
                        "адреса пропущена; недоступность сайта не доказана.") +
             S},
        {"reserved address", failingAt(Kind::dns, fail("unsupported_address", 15ms)),
         endedAt(failed(Kind::dns, Status::skipped, Error::unsupportedAddress, 15)), Conclusion::unsupported,
         QStringLiteral("DNS вернул локальный, зарезервированный или неподдерживаемый адрес. Подключение к нему не "
                        "выполнялось; DNS также может использовать адреса прокси.") +
             S},
        {"no raw sockets", failingAt(Kind::dns, fail("unsupported_platform", 0ms)),
         endedAt(failed(Kind::dns, Status::skipped, Error::unsupportedPlatform, 0)), Conclusion::unsupported,
         QStringLiteral("Проверка доступна в установленном приложении.")},
        {"TLS past its six seconds", failingAt(Kind::tls, SiteStep::hang()),
         endedAt(failed(Kind::tls, Status::timeout, Error::timeout, 6000)), Conclusion::timeout, late("TLS")},
        {"every connection attempt timed out", failingAt(Kind::tcp, fail("timeout", 5000ms)),
         endedAt(failed(Kind::tcp, Status::timeout, Error::timeout, 5000)), Conclusion::timeout, late("TCP")},
        {"session reports cancelled", failingAt(Kind::tls, fail("cancelled", 20ms)),
         endedAt(failed(Kind::tls, Status::cancelled, Error::cancelled, 20)), Conclusion::cancelled,
         QStringLiteral("Проверка остановлена.") + S},
        {"unknown kind at TLS", failingAt(Kind::tls, fail("alert_42", 25ms)),
         endedAt(failed(Kind::tls, Status::error, Error::tlsVerificationOrHandshakeFailed, 25)), Conclusion::tlsError,
         noTls + S},
        {"foreign error at DNS", failingAt(Kind::dns, SiteStep::raise(foreignError(), 50ms)),
         endedAt(failed(Kind::dns, Status::error, Error::dnsFailed, 50)), Conclusion::dnsError, noDns + S},
        {"socket error at TCP", failingAt(Kind::tcp, SiteStep::raise(ErrorPtr::make(SocketException(QStringLiteral("reset"), 104)), 50ms)),
         endedAt(failed(Kind::tcp, Status::error, Error::tcpFailed, 50)), Conclusion::tcpError, noTcp + S},
        {"timeout error of another layer at HTTP",
         failingAt(Kind::http, SiteStep::raise(ErrorPtr::make(TimeoutException(QStringLiteral("read"))), 50ms)),
         endedAt(failed(Kind::http, Status::error, Error::httpFailed, 50)), Conclusion::inconclusive, noHeaders + S},
    };
}

TEST(SiteDiagnosticsEngineTest, ConcludesFromEveryKindOfStageOutcome) {
    for (const auto& row : conclusionRows()) {
        SCOPED_TRACE(row.name);
        test::FakeClock clock;
        const WallTime started = clock.now();
        auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
        const auto session = transport->queue(row.script);
        const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
        std::vector<SiteDiagnosticStage> seen;
        std::vector<bool> closedWhenSeen;
        auto check = test::startTask(engine->check(QStringLiteral("https://Example.com/login"),
                                                   [&](const SiteDiagnosticStage& stage) {
                                                       seen.push_back(stage);
                                                       closedWhenSeen.push_back(session->isCancelled());
                                                   }));
        clock.advance(30s);
        ASSERT_TRUE(check.isReady());
        const SiteDiagnosticResult result = check.result();

        EXPECT_EQ(transport->openedHosts(), QStringList{QStringLiteral("example.com")});
        EXPECT_EQ(result.targetHost(), QStringLiteral("example.com"));
        EXPECT_EQ(result.startedAt(), started);
        EXPECT_EQ(result.stages(), row.stages);
        EXPECT_EQ(seen, row.stages);
        EXPECT_EQ(result.conclusionKind(), row.kind);
        EXPECT_EQ(result.conclusion(), row.sentence);
        qint64 total = 0;
        std::vector<Kind> ran;
        std::vector<bool> closed;
        bool failedBefore = false;
        for (const auto& stage : row.stages) {
            total += stage.durationMs;
            if (stage.errorKind != Error::dependencyFailed) {
                ran.push_back(stage.stage);
            }
            failedBefore = failedBefore || (stage.status != Status::ok && stage.errorKind != Error::httpStatus);
            closed.push_back(failedBefore);
        }
        EXPECT_EQ(result.durationMs(), total);
        EXPECT_EQ(session->calls(), ran) << "only the stages up to the first failure run";
        EXPECT_EQ(closedWhenSeen, closed) << "the session closes at the first failure";
        EXPECT_TRUE(session->isCancelled()) << "the session closes when the run ends";
    }
}

// A clock whose monotonic time can jump ahead of the scheduler's, as when the stage listener
// itself takes time.
class SlowListenerClock final : public Clock {
public:
    explicit SlowListenerClock(const test::FakeClock& base) : m_base(base) {}
    WallTime now() const override { return m_base.now() + m_skew; }
    MonoTime monotonicNow() const override { return m_base.monotonicNow() + m_skew; }
    void spend(Duration time) { m_skew += time; }

private:
    const test::FakeClock& m_base;
    Duration m_skew{0};
};

TEST(SiteDiagnosticsEngineTest, OverallBudgetShortensAndThenSkipsStages) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock, 6s, 10s);

    // 3 s + 3 s leave 4 s of the budget: the hanging TLS stage gets 4 s, not 6 s.
    const auto shortened = transport->queue({{Kind::dns, SiteStep::addressCount(1, 3s)},
                                             {Kind::tcp, SiteStep::answer(3s)},
                                             {Kind::tls, SiteStep::hang()}});
    auto first = test::startTask(engine->check(QStringLiteral("example.com"), {}));
    clock.advance(30s);
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result().stages()[2], failed(Kind::tls, Status::timeout, Error::timeout, 4000));
    EXPECT_EQ(first.result().durationMs(), 10000);

    // The listener spends what is left after TLS: HTTP times out at once and never starts.
    SlowListenerClock slow(clock);
    const auto spent = SiteDiagnosticsEngine::create(transport, slow, clock, 6s, 10s);
    const auto session = transport->queue({{Kind::dns, SiteStep::addressCount(1, 3s)},
                                           {Kind::tcp, SiteStep::answer(3s)},
                                           {Kind::tls, SiteStep::answer(1s)}});
    auto second = test::startTask(spent->check(QStringLiteral("example.com"), [&](const SiteDiagnosticStage& stage) {
        if (stage.stage == Kind::tls) {
            slow.spend(3s);
        }
    }));
    clock.advance(30s);
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.result().stages()[3], failed(Kind::http, Status::timeout, Error::timeout, 0));
    EXPECT_EQ(second.result().conclusion(),
              QStringLiteral("Этап HTTP не завершился вовремя. Возможны задержка сети, фильтрация или проблема сайта; "
                             "причина не установлена.") +
                  S);
    EXPECT_EQ(session->calls(), (std::vector<Kind>{Kind::dns, Kind::tcp, Kind::tls}));
}

TEST(SiteDiagnosticsEngineTest, CancelDuringTcpStillGivesAResult) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
    engine->cancel();  // nothing runs: nothing happens
    const auto session =
        transport->queue({{Kind::dns, SiteStep::addressCount(3, 120ms)}, {Kind::tcp, SiteStep::hang()}});
    int reported = 0;
    auto check = test::startTask(
        engine->check(QStringLiteral("example.com"), [&](const SiteDiagnosticStage&) { ++reported; }));
    clock.advance(1s);
    ASSERT_FALSE(check.isReady());
    engine->cancel();
    engine->cancel();
    clock.advance(0ms);
    ASSERT_TRUE(check.isReady());
    const auto result = check.result();
    EXPECT_EQ(result.stages(),
              (std::vector<SiteDiagnosticStage>{
                  {.stage = Kind::dns, .status = Status::ok, .durationMs = 120, .dnsAddressCount = 3},
                  failed(Kind::tcp, Status::cancelled, Error::cancelled, 880), skipped(Kind::tls),
                  skipped(Kind::http)}));
    EXPECT_EQ(result.conclusionKind(), Conclusion::cancelled);
    EXPECT_EQ(result.conclusion(), QStringLiteral("Проверка остановлена.") + S);
    EXPECT_EQ(result.durationMs(), 1000);
    EXPECT_EQ(reported, 4);
    EXPECT_EQ(session->calls(), (std::vector<Kind>{Kind::dns, Kind::tcp}));
    EXPECT_EQ(clock.pendingTimers(), 0u) << "the stage's limit and the session's wait are gone";
}

TEST(SiteDiagnosticsEngineTest, NewCheckCancelsTheRunningOneAndStaysCurrent) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
    const auto firstSession = transport->queue({{Kind::tcp, SiteStep::hang()}});
    const auto secondSession = transport->queue({{Kind::tcp, SiteStep::hang()}});

    auto first = test::startTask(engine->check(QStringLiteral("example.com"), {}));
    clock.advance(100ms);
    auto second = test::startTask(engine->check(QStringLiteral("example.org"), {}));
    clock.advance(100ms);
    ASSERT_TRUE(first.isReady());
    EXPECT_EQ(first.result().conclusionKind(), Conclusion::cancelled);
    EXPECT_EQ(first.result().targetHost(), QStringLiteral("example.com"));
    EXPECT_TRUE(firstSession->isCancelled());
    EXPECT_FALSE(second.isReady());
    EXPECT_FALSE(secondSession->isCancelled());

    // The first run's end left the second current, so cancel still reaches it (it would
    // otherwise run into its six-second limit).
    engine->cancel();
    clock.advance(100ms);
    ASSERT_TRUE(second.isReady());
    EXPECT_EQ(second.result().conclusionKind(), Conclusion::cancelled);
    EXPECT_EQ(second.result().stages()[1], failed(Kind::tcp, Status::cancelled, Error::cancelled, 100));
    EXPECT_EQ(transport->openedHosts(), (QStringList{QStringLiteral("example.com"), QStringLiteral("example.org")}));
}

TEST(SiteDiagnosticsEngineTest, InputErrorLeavesTheRunningCheckAlone) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
    const auto session = transport->queue({{Kind::tcp, SiteStep::answer(2s)}});
    auto running = test::startTask(engine->check(QStringLiteral("example.com"), {}));
    clock.advance(1s);

    auto refused = test::startTask(engine->check(QStringLiteral("http://example.com"), {}));
    clock.advance(0ms);
    ASSERT_TRUE(refused.isReady());
    try {
        refused.result();
        ADD_FAILURE() << "an http link was accepted";
    } catch (const SiteDiagnosticInputException& error) {
        EXPECT_EQ(error.message(), G);
    }
    EXPECT_EQ(transport->openedHosts().size(), 1);
    EXPECT_FALSE(session->isCancelled());

    clock.advance(2s);
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result().conclusionKind(), Conclusion::reachable);
}

TEST(SiteDiagnosticsEngineTest, DisposeCancelsTheRunningCheckAndRefusesLaterOnes) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
    transport->queue({{Kind::dns, SiteStep::hang()}});
    auto running = test::startTask(engine->check(QStringLiteral("example.com"), {}));
    clock.advance(10ms);
    engine->dispose();
    clock.advance(0ms);
    ASSERT_TRUE(running.isReady());
    EXPECT_EQ(running.result().conclusionKind(), Conclusion::cancelled);
    EXPECT_EQ(running.result().stages()[0], failed(Kind::dns, Status::cancelled, Error::cancelled, 10));

    engine->cancel();
    engine->dispose();
    // The state error comes first, before the host is even looked at.
    for (const QString& host : {QStringLiteral("example.com"), QString()}) {
        auto later = test::startTask(engine->check(host, {}));
        clock.advance(0ms);
        ASSERT_TRUE(later.isReady());
        try {
            later.result();
            ADD_FAILURE() << "a disposed engine ran a check";
        } catch (const StateError& error) {
            EXPECT_EQ(error.message(), QStringLiteral("Site diagnostics has been disposed."));
        }
    }
    EXPECT_EQ(transport->openedHosts().size(), 1);
}

TEST(SiteDiagnosticsEngineTest, ListenerErrorsAreIgnoredAndIdsAreRandomVersion4) {
    test::FakeClock clock;
    auto transport = std::make_shared<test::ScriptedSiteTransport>(clock);
    const auto engine = SiteDiagnosticsEngine::create(transport, clock, clock);
    std::vector<Kind> reported;
    const auto throwing = [&](const SiteDiagnosticStage& stage) {
        reported.push_back(stage.stage);
        throw std::runtime_error("listener broke");
    };
    auto first = test::startTask(engine->check(QStringLiteral("example.com"), throwing));
    clock.advance(0ms);
    auto second = test::startTask(engine->check(QStringLiteral("example.com"), {}));
    clock.advance(0ms);
    ASSERT_TRUE(first.isReady() && second.isReady());
    EXPECT_EQ(reported, (std::vector<Kind>{Kind::dns, Kind::tcp, Kind::tls, Kind::http}));
    EXPECT_EQ(first.result().conclusionKind(), Conclusion::reachable);
    const QRegularExpression version4(QStringLiteral("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$"));
    EXPECT_TRUE(version4.match(first.result().id()).hasMatch()) << first.result().id().toStdString();
    EXPECT_TRUE(version4.match(second.result().id()).hasMatch()) << second.result().id().toStdString();
    EXPECT_NE(first.result().id(), second.result().id());
}

}  // namespace
}  // namespace quil
