/*
 * Plays the console service from in-memory lists of reports, details, and issued and revoked
 * grants. Each operation logs its call, awaits its scripted step, and only then looks at the
 * state, so a scripted failure wins over the normal answer and a change made during a held reply
 * is seen. Activation adds to the issued grants, revocation adds to the revoked ones, and reads
 * are refused unless the grant is in the first list and absent from the second.
 */
#include "tests/support/fake_black_box_backend.h"

#include <algorithm>

namespace quil::test {

const QString FakeBlackBoxBackend::kAccessRevoked = QStringLiteral("Доступ отозван. Введите код ещё раз.");
const QString FakeBlackBoxBackend::kWrongCode = QStringLiteral("Неверный код или нет разрешения на доступ.");
const QString FakeBlackBoxBackend::kNoDetails =
    QStringLiteral("Подробная диагностика этого обращения не сохранена или уже удалена.");

QCoro::Task<BlackBoxSession> FakeBlackBoxBackend::activate(QString build, QString pin) {
    m_calls.push_back(Call{.op = Op::activate, .build = build, .pin = pin});
    co_await steps.take(Op::activate);
    if (pin != code) {
        throw BlackBoxException(kWrongCode);
    }
    if (!scriptedGrants.empty()) {
        const BlackBoxSession grant = scriptedGrants.front();
        scriptedGrants.pop_front();
        // A scripted grant is recorded as issued too; otherwise check would refuse it on the next
        // read.
        m_issued.push_back(grant);
        co_return grant;
    }
    // 43 token characters, a new token each time.
    const BlackBoxSession grant(QStringLiteral("FakeGrant%1").arg(m_issued.size() + 1, 34, 10, QLatin1Char('0')), build);
    // The list's size numbers the next token, scripted grants included: the first made here on an
    // empty list ends in 1, the next in 2.
    m_issued.push_back(grant);
    co_return grant;
}

QCoro::Task<void> FakeBlackBoxBackend::revoke(BlackBoxSession grant) {
    m_calls.push_back(Call{.op = Op::revoke, .grant = grant});
    co_await steps.take(Op::revoke);
    // Reached only when the step succeeds, so after a scripted failure the grant is still
    // accepted.
    m_revoked.push_back(grant);
}

QCoro::Task<BlackBoxReportPage> FakeBlackBoxBackend::filteredPage(BlackBoxSession grant, std::optional<QString> cursor,
                                                                  std::optional<BlackBoxReportKind> kind) {
    m_calls.push_back(Call{.op = Op::page, .grant = grant, .cursor = cursor, .kind = kind});
    co_await steps.take(Op::page);
    // Checked after the step, so a grant revoked while the reply was held is refused.
    check(grant);
    // A scripted page is returned as it stands, with cursor, kind and pageSize ignored, but only
    // to an accepted grant.
    if (!scriptedPages.empty()) {
        const BlackBoxReportPage page = scriptedPages.front();
        scriptedPages.pop_front();
        co_return page;
    }
    std::vector<BlackBoxReport> listed;
    std::ranges::copy_if(reports, std::back_inserter(listed),
                         [&kind](const BlackBoxReport& report) { return !kind || report.kind == *kind; });
    // The cursor is an offset into the filtered list, so it fits only the kind it was issued for.
    // Text that is not a number converts to 0 and starts from the first page.
    const std::size_t start = cursor ? cursor->toULongLong() : 0;
    BlackBoxReportPage page;
    for (std::size_t i = start; i < listed.size() && i < start + pageSize; ++i) {
        page.reports.push_back(listed[i]);
    }
    // With five matching reports and a pageSize of 2, the pages hold 2, 2 and 1 reports with
    // cursors 2, 4 and none. With four, the second page has no cursor, since 2 + 2 is not below 4.
    if (start + pageSize < listed.size()) {
        page.nextCursor = QString::number(start + pageSize);
    }
    co_return page;
}

QCoro::Task<BlackBoxReportDetails> FakeBlackBoxBackend::detail(BlackBoxSession grant, QString reportId) {
    m_calls.push_back(Call{.op = Op::detail, .grant = grant, .reportId = reportId});
    co_await steps.take(Op::detail);
    check(grant);
    const auto found = details.find(reportId);
    if (found == details.end()) {
        throw BlackBoxException(kNoDetails);
    }
    // A copy: the map keeps its entry for later reads.
    co_return BlackBoxReportDetails(found->second);
}

void FakeBlackBoxBackend::revokeAll() {
    for (const BlackBoxSession& grant : m_issued) {
        // Grants already revoked are skipped, so they are not listed a second time.
        if (accepts(grant)) {
            m_revoked.push_back(grant);
        }
    }
}

bool FakeBlackBoxBackend::accepts(const BlackBoxSession& grant) const {
    return std::ranges::find(m_issued, grant) != m_issued.end() && std::ranges::find(m_revoked, grant) == m_revoked.end();
}

void FakeBlackBoxBackend::check(const BlackBoxSession& grant) const {
    if (!accepts(grant)) {
        // Marked as lost access, unlike the wrong code and missing details errors, which carry
        // only a message.
        throw BlackBoxException(kAccessRevoked, BlackBoxAccess::lost);
    }
}

std::vector<FakeBlackBoxBackend::Call> FakeBlackBoxBackend::callsOf(Op op) const {
    std::vector<Call> matching;
    std::ranges::copy_if(m_calls, std::back_inserter(matching), [op](const Call& call) { return call.op == op; });
    return matching;
}

BlackBoxReport fakeReport(const QString& id, BlackBoxReportKind kind) {
    // The fixed receipt time keeps results repeatable; reports made here differ only in id, title
    // and kind.
    return BlackBoxReport{.id = id,
                          .receivedAt = WallTime(std::chrono::seconds(1'780'000'000)),
                          .title = QStringLiteral("Обращение ") + id,
                          .platform = QStringLiteral("macos"),
                          .appVersion = QStringLiteral("1.4.0+88"),
                          .kind = kind};
}

BlackBoxReportDetails fakeDetails(const BlackBoxReport& report) {
    auto data = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json{{"title", report.title.toStdString()}});
    return BlackBoxReportDetails{
        .report = report, .sections = {BlackBoxSection(QStringLiteral("app"), QStringLiteral("Приложение"), data)}};
}

}  // namespace quil::test
