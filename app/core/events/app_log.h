#pragma once

#include "app/core/error/app_error.h"
#include "app/core/events/app_event.h"
#include "app/core/events/home_error_entry.h"
#include "app/core/time/clock.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>

namespace quil {

// The process-wide entry point for product events. A record keeps only whitelisted codes,
// bounded numbers and source locations of the app's own code: no free text of an error, a user
// or a server ever enters it. Records wait in a small buffer until the event service attaches.
// Never throws to its callers.
class AppLog {
public:
    using Record = nlohmann::ordered_json;
    using Receiver = std::function<void(const Record&)>;

    struct Values {
        std::optional<QString> action;
        std::optional<QString> mode;
        std::optional<QString> quality;
        std::optional<QString> state;
        std::optional<qint64> durationMs;
        ErrorPtr error;
        std::optional<StackTrace> stack;
    };

    static void record(AppEvent event, const Values& values = {}) noexcept;
    static void reportHomeError(const HomeErrorEntry& entry) noexcept;

    static Record errorDetails(const ErrorPtr& error);
    static QString errorKind(const ErrorPtr& error);
    static Record nativeErrorDetails(const nlohmann::ordered_json& details, const char* codeKey = "code",
                                     const char* domainKey = "domain");

    // Installs the receiver and replays the buffered records into it, oldest first.
    static void attach(Receiver receiver);
    // Returns dispatch to buffering.
    static void detach();

    static QSet<QString> failureStages();

    // Whitelists shared with the report filter of the event journal.
    static const QSet<QString>& modeCodes();
    static const QSet<QString>& stateCodes();
    static const QSet<QString>& actionCodes();
    static const QSet<QString>& qualityCodes();
    static const QSet<QString>& causeTypes();
    static const QSet<QString>& platformCodes();
    static const QSet<QString>& errorKinds();
    static const QSet<QString>& homeErrorCodes();
    // True for a reduced source location of the app's own code ("app/x/y.cpp:12:5").
    static bool isReducedFrame(const QString& text);

    static constexpr std::size_t kEarlyBufferSize = 30;

    // Test seams: the clock that stamps records, and the buffer's content.
    static void setClockForTests(const Clock* clock);
    static std::size_t bufferedCountForTests();
    static void resetForTests();
};

}  // namespace quil
