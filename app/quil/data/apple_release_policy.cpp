/*
 * Fetches a release document, validates it, saves it through the method channel, and falls back on
 * the last known release when one of these steps fails. `latest` first reads the stored copy into
 * m_lastKnown, then loads, decodes and saves the fresh document, and updates m_lastKnown only
 * after the save. Stored and fetched documents go through the same `releaseOf`, so both meet the
 * same checks. Both coroutines call `shared_from_this`, so the object must already be owned by a
 * shared pointer.
 */
#include "app/quil/data/apple_release_policy.h"

#include "app/core/error/app_error.h"
#include "app/core/logging/logger.h"
#include "app/utils/bounded_json.h"

#include <QRegularExpression>

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("AppleReleasePolicy"), LoggerGroup::application);
    return instance;
}

FormatException invalidPublication() {
    return FormatException(QStringLiteral("Invalid iOS publication"));
}

// The result refers into `object` and is valid only as long as that document lives unchanged.
const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) {
        throw invalidPublication();
    }
    return *found;
}

QString textMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) {
        throw invalidPublication();
    }
    return QString::fromStdString(value.get<std::string>());
}

std::int64_t integerMember(const Json& object, const char* key) {
    // A number with a fraction is no build number, even when the fraction is zero.
    const auto value = exactInteger<std::int64_t>(member(object, key));
    if (!value) {
        throw invalidPublication();
    }
    return *value;
}

// Three groups of 1 to 6 ASCII digits; anchored at the very end, so a trailing line break fails.
bool isPublishedVersion(const QString& version) {
    // "1.20.3" matches, while "1.20" and "1234567.0.0" do not. Without the Unicode properties
    // option, `\d` takes ASCII digits only.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral(R"(\d{1,6}\.\d{1,6}\.\d{1,6})")));
    return pattern.match(version).hasMatch();
}

IosPublishedRelease decodeRelease(const Json& release) {
    if (!release.is_object()) {
        throw invalidPublication();
    }
    // Tested ahead of the other members, so a release with this key gets the installer message
    // even if other fields are wrong too.
    if (release.contains("install_manifest")) {
        throw FormatException(QStringLiteral("Invalid iOS installer"));
    }
    const Json& published = member(release, "published");
    if (textMember(release, "platform") != QLatin1String(AppleReleasePolicy::kPlatform) ||
        textMember(release, "package") != QLatin1String(AppleReleasePolicy::kPackage) || !published.is_boolean() ||
        !published.get<bool>()) {
        throw invalidPublication();
    }
    // The code serves as the upper bound of the minimum and is not passed on to the result: with
    // code 120, a minimum of 0 or 120 passes, while 121 or -1 is refused.
    const std::int64_t code = integerMember(release, "code");
    const QString version = textMember(release, "version");
    QString notes = textMember(release, "notes");
    const std::int64_t minSupportedCode = integerMember(release, "min_supported_code");
    if (code <= 0 || !isPublishedVersion(version) || notes.size() > AppleReleasePolicy::kMostNotesLength ||
        minSupportedCode < 0 || minSupportedCode > code) {
        throw invalidPublication();
    }
    return IosPublishedRelease(version, std::move(notes), minSupportedCode);
}

}  // namespace

AppleReleasePolicy::AppleReleasePolicy(MethodChannel channel, Loader loader)
    : m_channel(std::move(channel)), m_loader(std::move(loader)) {}

std::optional<IosPublishedRelease> AppleReleasePolicy::releaseOf(const Json& document) {
    if (!document.is_object()) {
        throw invalidPublication();
    }
    const auto schema = document.find("schema");
    // An empty optional differs from 1, so a schema that is no exact integer is refused just like
    // a wrong number.
    if (schema == document.end() || exactInteger<int>(*schema) != 1) {
        throw FormatException(QStringLiteral("Invalid Apple publication schema"));
    }
    const auto release = document.find("release");
    if (release == document.end() || release->is_null()) {
        // Publishing no release is a valid answer, unlike a malformed release, which throws.
        return std::nullopt;
    }
    return decodeRelease(*release);
}

QCoro::Task<void> AppleReleasePolicy::readStoredCopy() {
    auto self = shared_from_this();
    ErrorPtr failure;
    try {
        const MethodChannel channel = m_channel;
        const Json answer = co_await channel.invoke(QStringLiteral("loadUpdatePolicy"), nullptr, kStoreCallLimit);
        if (!answer.is_string()) {
            co_return;  // nothing stored yet
        }
        const auto document = parseBoundedJson(answer.get_ref<const std::string&>(), kMostServiceJsonDepth);
        if (!document) {
            throw invalidPublication();
        }
        // When `releaseOf` throws, the assignment does not happen and the earlier m_lastKnown
        // stays.
        self->m_lastKnown = releaseOf(*document);
        co_return;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    // The stored copy is only a fallback: whatever is wrong with it, the fetch decides.
    logger().info(QStringLiteral("stored release policy not used: %1").arg(failure->toString()));
}

QCoro::Task<std::optional<IosPublishedRelease>> AppleReleasePolicy::latest(QString link) {
    auto self = shared_from_this();
    co_await readStoredCopy();
    ErrorPtr failure;
    // Tested after the await, because `close()` may have been called while the store was being
    // read.
    if (self->m_closed) {
        // Nothing waits for a fresh copy any more; a fetch now would outlive its owner.
        std::optional<IosPublishedRelease> known = self->m_lastKnown;
        if (known) {
            co_return known;
        }
        throw StateError(QStringLiteral("Release policy is closed"));
    }
    try {
        const Json document = co_await self->m_loader(link);
        std::optional<IosPublishedRelease> release = releaseOf(document);
        const MethodChannel channel = self->m_channel;
        // The whole document is saved, not the decoded release, so that `readStoredCopy` can
        // validate it again. If 1.2.0 is known and 1.3.0 is fetched but this call throws, the
        // answer is still 1.2.0.
        co_await channel.invoke(QStringLiteral("saveUpdatePolicy"), document.dump(), kStoreCallLimit);
        // A document without a release clears m_lastKnown, so a later failed fetch has nothing to
        // fall back on and rethrows.
        self->m_lastKnown = release;
        co_return release;
    } catch (...) {
        failure = ErrorPtr::current();
    }
    logger().warning(QStringLiteral("release policy not fetched: %1").arg(failure->toString()));
    // A copy, named: GCC 12 moves from the member when it is the operand of co_return.
    std::optional<IosPublishedRelease> known = self->m_lastKnown;
    if (known) {
        co_return known;
    }
    // Reached only with nothing known; the caller then gets the error of the fetch, the validation
    // or the save itself.
    failure.rethrow();
}

}  // namespace quil
