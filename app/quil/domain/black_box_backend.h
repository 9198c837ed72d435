#pragma once

#include "app/quil/domain/black_box.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <optional>

namespace quil {

// The console API as the console controller uses it, in levels: activation and revocation, the
// report list read in pages by cursor, the list filtered by kind, and one report's detail.
// Operations fail with BlackBoxException (the operator's sentence), a FormatException of the
// reply's rules, an ArgumentError for a caller's mistake, or the transport's own error (time-outs
// included), unchanged; nothing retries. Calls are independent and may overlap. Implemented over
// HTTPS by HttpBlackBoxBackend; the controller's tests stand in for it.
class BlackBoxBackend {
public:
    virtual ~BlackBoxBackend() = default;

    // Activates this device for the installed `build` with the operator's code; answers the grant.
    virtual QCoro::Task<BlackBoxSession> activate(QString build, QString pin) = 0;
    // Tells the service to forget the grant.
    virtual QCoro::Task<void> revoke(BlackBoxSession grant) = 0;
};

// The level whose report list is read in pages, each page naming the cursor of the next one. The
// console reads pages only through the filtered level, so this one declares nothing of its own.
class PaginatedBlackBoxBackend : public BlackBoxBackend {};

class FilteredBlackBoxBackend : public PaginatedBlackBoxBackend {
public:
    // The page after `cursor` (the first without one), of `kind` only when given. `kind` must be
    // feedback, error or server: `unknown` throws ArgumentError before anything is sent.
    virtual QCoro::Task<BlackBoxReportPage> filteredPage(BlackBoxSession grant, std::optional<QString> cursor,
                                                         std::optional<BlackBoxReportKind> kind) = 0;
};

class DetailedBlackBoxBackend : public FilteredBlackBoxBackend {
public:
    // The detail of the report `reportId`. An id outside isBlackBoxReportId throws
    // FormatException "Invalid report identifier" before anything is sent.
    virtual QCoro::Task<BlackBoxReportDetails> detail(BlackBoxSession grant, QString reportId) = 0;
};

}  // namespace quil
