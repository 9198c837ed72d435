#pragma once

#include "app/quil/domain/site_diagnostic_record.h"

#include <qcoro/qcorotask.h>

#include <optional>

namespace quil {

class Container;

// Keeps the latest site check record.
class SiteDiagnosticStore {
public:
    virtual ~SiteDiagnosticStore() = default;

    // The latest record, or none when there is none or it cannot be used. Fails only when the
    // preference store itself fails, never because of what is stored.
    virtual QCoro::Task<std::optional<SiteDiagnosticRecord>> load() = 0;
    // Replaces the stored record. Fails with FormatException "Diagnostic too large" (nothing
    // written) or StateError "Diagnostic not saved" (the store refused the write).
    virtual QCoro::Task<void> save(SiteDiagnosticRecord record) = 0;
};

// The latest record as the compact text of its document under one key of the app's preference
// store. Holds no state of its own; an operation may outlive the object that started it (the
// page's save goes on after the page closed). `container` must outlive every operation.
class PreferencesSiteDiagnosticStore final : public SiteDiagnosticStore {
public:
    static constexpr const char* kKey = "quil.siteDiagnostic.latest.v1";
    // Bytes of UTF-8 written by save.
    static constexpr qsizetype kMaxSavedBytes = 16384;
    // Characters (UTF-16 units) accepted by load.
    static constexpr qsizetype kMaxLoadedLength = 16384;

    explicit PreferencesSiteDiagnosticStore(Container& container) : m_container(container) {}

    QCoro::Task<std::optional<SiteDiagnosticRecord>> load() override;
    QCoro::Task<void> save(SiteDiagnosticRecord record) override;

private:
    Container& m_container;
};

}  // namespace quil
