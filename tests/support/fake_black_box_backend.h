#pragma once

#include "app/quil/domain/black_box_backend.h"
#include "tests/support/fake_steps.h"

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace quil::test {

// A console service that answers from its own state, as the real one would: activation with its
// code issues a new grant for the build asked, the list is read in pages of `pageSize` (cursors
// are offsets) under the kind filter, details come from `details`, and a grant that was revoked
// or never issued is refused as the service refuses it (access lost). `steps` scripts failures and
// held replies per operation; `scriptedPages` and `scriptedGrants` answer in place of the state,
// oldest first. Every call is logged as it starts, before its step. Made through std::make_shared
// and shared with the controller under test.
class FakeBlackBoxBackend final : public DetailedBlackBoxBackend {
public:
    enum class Op { activate, revoke, page, detail };

    struct Call {
        Op op;
        QString build;  // activate
        QString pin;    // activate
        std::optional<BlackBoxSession> grant;
        std::optional<QString> cursor;           // page
        std::optional<BlackBoxReportKind> kind;  // page
        QString reportId;                        // detail
    };

    static const QString kAccessRevoked;  // "Доступ отозван. Введите код ещё раз."
    static const QString kWrongCode;      // "Неверный код или нет разрешения на доступ."
    static const QString kNoDetails;      // "Подробная диагностика этого обращения не сохранена или уже удалена."

    QCoro::Task<BlackBoxSession> activate(QString build, QString pin) override;
    QCoro::Task<void> revoke(BlackBoxSession grant) override;
    QCoro::Task<BlackBoxReportPage> filteredPage(BlackBoxSession grant, std::optional<QString> cursor,
                                                 std::optional<BlackBoxReportKind> kind) override;
    QCoro::Task<BlackBoxReportDetails> detail(BlackBoxSession grant, QString reportId) override;

    // The operator revokes every grant at the service: later reads with them are refused.
    void revokeAll();
    bool accepts(const BlackBoxSession& grant) const;

    const std::vector<Call>& calls() const { return m_calls; }
    std::vector<Call> callsOf(Op op) const;
    std::size_t count(Op op) const { return callsOf(op).size(); }
    const std::vector<BlackBoxSession>& issued() const { return m_issued; }
    const std::vector<BlackBoxSession>& revoked() const { return m_revoked; }

    QString code = QStringLiteral("1234");
    std::size_t pageSize = 2;
    std::vector<BlackBoxReport> reports;  // as the service lists them
    std::map<QString, BlackBoxReportDetails> details;
    std::deque<BlackBoxReportPage> scriptedPages;
    std::deque<BlackBoxSession> scriptedGrants;
    FakeSteps<Op> steps;

private:
    void check(const BlackBoxSession& grant) const;

    std::vector<Call> m_calls;
    std::vector<BlackBoxSession> m_issued;
    std::vector<BlackBoxSession> m_revoked;
};

// A report as the service lists it: `id`, a title naming it, and the kind.
BlackBoxReport fakeReport(const QString& id, BlackBoxReportKind kind = BlackBoxReportKind::feedback);
// The details of `report` with one section.
BlackBoxReportDetails fakeDetails(const BlackBoxReport& report);

}  // namespace quil::test
