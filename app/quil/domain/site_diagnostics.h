#pragma once

#include "app/core/async/cancellation.h"
#include "app/core/error/app_error.h"
#include "app/core/time/clock.h"

#include <nlohmann/json_fwd.hpp>
#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringView>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The site check: whether a site the user names can be resolved, reached on TCP port 443,
// secured with a verified TLS connection and answered over HTTPS, from this machine through
// whatever network path it has now. The engine runs the four stages over a session of a
// transport and explains the outcome in one sentence that never blames or clears the VPN.

namespace quil {

// The four stages, in the order they run. Their names are the stored values.
enum class SiteDiagnosticStageKind { dns, tcp, tls, http };
// How a stage ended.
enum class SiteDiagnosticStatus { ok, error, timeout, cancelled, skipped };
// The closed vocabulary of why a stage did not end well; the names are the stored values.
enum class SiteDiagnosticErrorKind {
    unsupportedPlatform,
    unsupportedAddress,
    proxyAddressUnverifiable,
    dnsFailed,
    networkUnavailable,
    destinationUnreachable,
    connectionRefused,
    tcpFailed,
    tlsVerificationOrHandshakeFailed,
    invalidHttpResponse,
    responseHeadersTooLarge,
    connectionClosed,
    httpFailed,
    httpStatus,
    timeout,
    cancelled,
    dependencyFailed,
};
enum class SiteDiagnosticConclusionKind {
    reachable,
    cancelled,
    timeout,
    unsupported,
    dnsError,
    tcpError,
    tlsError,
    httpError,
    inconclusive,
};

inline constexpr SiteDiagnosticStageKind kSiteDiagnosticStageKinds[] = {
    SiteDiagnosticStageKind::dns, SiteDiagnosticStageKind::tcp, SiteDiagnosticStageKind::tls,
    SiteDiagnosticStageKind::http};

// "dns", "tcp", "tls", "http".
QString siteStageKindName(SiteDiagnosticStageKind kind);
// "ok", "error", "timeout", "cancelled", "skipped".
QString siteStatusName(SiteDiagnosticStatus status);
std::optional<SiteDiagnosticStatus> siteStatusByName(QStringView name);
// The snake-case texts: "tls_verification_or_handshake_failed", "dependency_failed", …
QString siteErrorKindName(SiteDiagnosticErrorKind kind);
// nullopt for a text outside the vocabulary.
std::optional<SiteDiagnosticErrorKind> siteErrorKindByName(QStringView name);
// The status a stage that failed with `kind` ends in.
SiteDiagnosticStatus siteStatusOf(SiteDiagnosticErrorKind kind);
// "reachable", "dns_error", …
QString siteConclusionKindName(SiteDiagnosticConclusionKind kind);

// The outcome of one stage. Only the engine and the record reader make stages that mean
// something; the other fields stay none where the stage kind does not use them.
struct SiteDiagnosticStage {
    SiteDiagnosticStageKind stage = SiteDiagnosticStageKind::dns;
    SiteDiagnosticStatus status = SiteDiagnosticStatus::ok;
    qint64 durationMs = 0;
    std::optional<SiteDiagnosticErrorKind> errorKind;
    // HTTP stage: the final reply's status code, whenever a reply was read.
    std::optional<qint64> httpCode;
    // HTTP stage: the normalised host a usable Location header of a 3xx reply names.
    std::optional<QString> redirectHost;
    // DNS stage, on success: how many addresses the name resolved to.
    std::optional<qint64> dnsAddressCount;

    // The stored stage object (written with the record, site_diagnostic_record.cpp).
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const SiteDiagnosticStage&, const SiteDiagnosticStage&) = default;
};

// The conclusion of a check: its kind and its Russian sentence.
struct SiteDiagnosticConclusion {
    SiteDiagnosticConclusionKind kind;
    QString text;

    friend bool operator==(const SiteDiagnosticConclusion&, const SiteDiagnosticConclusion&) = default;
};

// One finished check; immutable. Its stored form lives with the record
// (site_diagnostic_record.h), which also reads it back.
class SiteDiagnosticResult {
public:
    SiteDiagnosticResult(QString id, QString targetHost, WallTime startedAt, qint64 durationMs,
                         std::vector<SiteDiagnosticStage> stages, SiteDiagnosticConclusion conclusion);

    // Reads a stored result; every check fails with FormatException "Invalid site diagnostic
    // result". The conclusion is made afresh from the stages. Members of "connection" are ignored.
    static SiteDiagnosticResult fromJson(const nlohmann::ordered_json& json);
    // The stored document without "connection".
    nlohmann::ordered_json toJson() const;

    // 32 lower-case hexadecimal digits.
    const QString& id() const { return m_id; }
    const QString& targetHost() const { return m_targetHost; }
    // UTC, microseconds at the finest.
    WallTime startedAt() const { return m_startedAt; }
    qint64 durationMs() const { return m_durationMs; }
    // Four, in the order dns, tcp, tls, http.
    const std::vector<SiteDiagnosticStage>& stages() const { return m_stages; }
    const QString& conclusion() const { return m_conclusion.text; }
    SiteDiagnosticConclusionKind conclusionKind() const { return m_conclusion.kind; }

    friend bool operator==(const SiteDiagnosticResult&, const SiteDiagnosticResult&) = default;

private:
    QString m_id;
    QString m_targetHost;
    WallTime m_startedAt;
    qint64 m_durationMs;
    std::vector<SiteDiagnosticStage> m_stages;
    SiteDiagnosticConclusion m_conclusion;
};

// The one error of host validation; its message is a ready Russian sentence shown as it is.
class SiteDiagnosticInputException : public AppError {
public:
    using AppError::AppError;
    std::string_view kindName() const override { return "SiteDiagnosticInputException"; }
    QString toString() const override { return message(); }
};

// A stage failure of a session operation. The kind is a text: a session may report a kind the
// engine does not know, which then counts like any other unexpected error of the stage.
class SiteDiagnosticFailure : public AppError {
public:
    explicit SiteDiagnosticFailure(QString kind, std::source_location where = std::source_location::current());
    explicit SiteDiagnosticFailure(SiteDiagnosticErrorKind kind,
                                   std::source_location where = std::source_location::current());
    std::string_view kindName() const override { return "SiteDiagnosticFailure"; }
    const QString& kind() const { return message(); }
};

// What the HTTP stage read: the final reply's status code and the redirect host, if usable.
struct SiteHttpObservation {
    qint64 statusCode = 0;
    std::optional<QString> redirectHost;
};

// One run's connection to the site, made by a transport. The engine calls the four operations
// in order, each at most once, and `cancel` when a stage fails and when the run ends. The engine
// keeps the session alive until every operation it started has ended, also one it stopped
// waiting for.
class SiteDiagnosticSession {
public:
    virtual ~SiteDiagnosticSession() = default;

    // Resolves the host; gives the number of addresses.
    virtual QCoro::Task<qint64> resolve() = 0;
    // Opens a TCP connection to port 443 of one of the resolved addresses.
    virtual QCoro::Task<void> connect() = 0;
    // Runs the TLS handshake on that connection.
    virtual QCoro::Task<void> secure() = 0;
    // Sends the request for the site's root and reads the reply's header block.
    virtual QCoro::Task<SiteHttpObservation> requestRoot() = 0;
    // Synchronous and repeatable: closes everything, and every later operation fails with
    // "cancelled".
    virtual void cancel() = 0;
};

// Makes sessions; does no network work itself.
class SiteDiagnosticTransport {
public:
    virtual ~SiteDiagnosticTransport() = default;
    virtual std::shared_ptr<SiteDiagnosticSession> open(const QString& host) = 0;
};

using SiteStageCallback = std::function<void(const SiteDiagnosticStage&)>;

// What the site check page holds.
class SiteDiagnosticsBackend {
public:
    virtual ~SiteDiagnosticsBackend() = default;

    // Checks `host` as the user typed it. Throws SiteDiagnosticInputException for an unusable
    // host before anything else happens, and StateError once disposed. `onStage` receives each
    // stage as soon as it is final. A cancelled check still gives a result.
    virtual QCoro::Task<SiteDiagnosticResult> check(QString host, SiteStageCallback onStage) = 0;
    // Ends the running check early; nothing when none runs.
    virtual void cancel() = 0;
    // Final: cancels the running check and refuses every later one.
    virtual void dispose() = 0;
};

// The normalised host of the user's text (a bare lower-case public domain name), or a
// SiteDiagnosticInputException with the sentence to show. Pure and idempotent.
QString normalizeSiteDiagnosticHost(const QString& input);

// The conclusion the four stages support.
SiteDiagnosticConclusion conclude(const std::vector<SiteDiagnosticStage>& stages);

// Runs checks over a transport, one at a time: a new check cancels the one running. Each stage
// waits at most `stageLimit`, the four together at most `overallLimit`, both on the injected
// scheduler. Owned through a shared_ptr: a check holds its engine until it ends.
class SiteDiagnosticsEngine final : public SiteDiagnosticsBackend,
                                    public std::enable_shared_from_this<SiteDiagnosticsEngine> {
public:
    static constexpr Duration kStageLimit = std::chrono::seconds(6);
    static constexpr Duration kOverallLimit = std::chrono::seconds(24);

    // `clock` and `scheduler` must outlive the engine and its checks.
    static std::shared_ptr<SiteDiagnosticsEngine> create(std::shared_ptr<SiteDiagnosticTransport> transport,
                                                         const Clock& clock, Scheduler& scheduler,
                                                         Duration stageLimit = kStageLimit,
                                                         Duration overallLimit = kOverallLimit);

    QCoro::Task<SiteDiagnosticResult> check(QString host, SiteStageCallback onStage) override;
    void cancel() override;
    void dispose() override;

private:
    struct Run;

    SiteDiagnosticsEngine(std::shared_ptr<SiteDiagnosticTransport> transport, const Clock& clock,
                          Scheduler& scheduler, Duration stageLimit, Duration overallLimit);

    QCoro::Task<SiteDiagnosticStage> checkStage(std::shared_ptr<Run> run, SiteDiagnosticStageKind kind,
                                                std::chrono::microseconds remaining);

    std::shared_ptr<SiteDiagnosticTransport> m_transport;
    const Clock& m_clock;
    Scheduler& m_scheduler;
    Duration m_stageLimit;
    Duration m_overallLimit;
    std::shared_ptr<Run> m_current;
    bool m_disposed = false;
};

}  // namespace quil
