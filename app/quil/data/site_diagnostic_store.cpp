#include "app/quil/data/site_diagnostic_store.h"

#include "app/core/container/container.h"
#include "app/core/preferences/shared_preferences_provider.h"

#include <nlohmann/json.hpp>

namespace quil {

namespace {

// Reads a stored text back into a record; none for anything unusable. The text stays stored:
// a later version of the app may read what this one cannot.
std::optional<SiteDiagnosticRecord> decode(const QString& text) {
    if (text.size() > PreferencesSiteDiagnosticStore::kMaxLoadedLength) {
        return std::nullopt;
    }
    const auto document = nlohmann::ordered_json::parse(text.toStdString(), nullptr, false);
    if (!document.is_object()) {
        return std::nullopt;
    }
    try {
        return SiteDiagnosticRecord::fromJson(document);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

QCoro::Task<std::optional<SiteDiagnosticRecord>> PreferencesSiteDiagnosticStore::load() {
    // Taken before the first suspension: the store object may be gone when the load resumes.
    const auto preferences = m_container.future(sharedPreferencesProvider);
    const auto store = co_await preferences;
    const auto stored = store->get(QLatin1String(kKey));
    const QString* text = stored ? std::get_if<QString>(&*stored) : nullptr;
    co_return text != nullptr ? decode(*text) : std::nullopt;
}

QCoro::Task<void> PreferencesSiteDiagnosticStore::save(SiteDiagnosticRecord record) {
    const auto preferences = m_container.future(sharedPreferencesProvider);
    const QString text = record.compactJson();
    if (text.toUtf8().size() > kMaxSavedBytes) {
        throw FormatException(QStringLiteral("Diagnostic too large"));
    }
    const auto store = co_await preferences;
    const auto written = co_await store->set(QLatin1String(kKey), text);
    if (!written) {
        throw StateError(QStringLiteral("Diagnostic not saved"), written.error());
    }
}

}  // namespace quil
