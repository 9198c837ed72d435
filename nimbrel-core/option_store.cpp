/*
 * Holds the current core options, the JSON document they came from and the fault switches. apply
 * checks a new document completely before it takes the lock and replaces the stored values, so a
 * refused document changes nothing. The getters return copies made under the same mutex; two
 * separate getter calls may still see different documents if an apply runs between them.
 */
#include "nimbrel-core/option_store.h"

#include <array>
#include <utility>

#include "nimbrel-core/text_codec.h"

namespace nimbrel {
namespace {

using nlohmann::ordered_json;

// Names must match exactly, in lower case. "panic" has no level of its own and becomes Fatal.
std::expected<LogLevel, std::string> logLevel(const std::string& wire) {
    static constexpr std::array<std::pair<std::string_view, LogLevel>, 7> kLevels{
        {{"trace", LogLevel::Trace},
         {"debug", LogLevel::Debug},
         {"info", LogLevel::Info},
         {"warn", LogLevel::Warning},
         {"error", LogLevel::Error},
         {"fatal", LogLevel::Fatal},
         {"panic", LogLevel::Fatal}}};
    for (const auto& [name, level] : kLevels) {
        if (name == wire)
            return level;
    }
    return std::unexpected("log-level is not a known level");
}

// Reads one optional member, checking its JSON type; absent members keep the default.
template <typename T>
std::expected<void, std::string> read(const ordered_json& doc, const char* key, T& target) {
    const auto found = doc.find(key);
    if (found == doc.end())
        return {};
    if constexpr (std::is_same_v<T, bool>) {
        if (!found->is_boolean())
            return std::unexpected(std::string(key) + " is not a boolean");
    } else if constexpr (std::is_same_v<T, int>) {
        if (!found->is_number())
            return std::unexpected(std::string(key) + " is not a number");
        // The range is checked on a double before narrowing, so 70000 or -1 is refused instead of
        // wrapping. A fraction is cut off: 1500.7 becomes 1500.
        const double value = found->get<double>();
        if (value < 0 || value > 65535)
            return std::unexpected(std::string(key) + " is out of range");
        target = static_cast<int>(value);
        // Integers are finished here; booleans and texts fall through to the common assignment
        // below.
        return {};
    } else {
        if (!found->is_string())
            return std::unexpected(std::string(key) + " is not a text");
    }
    target = found->get<T>();
    return {};
}

// Starts from a fresh CoreOptions, so a key missing from the document goes back to its default and
// does not keep the value of an earlier apply. Unknown keys are not refused.
std::expected<CoreOptions, std::string> readOptions(const ordered_json& doc) {
    CoreOptions options;
    std::string level = "info";
    // All reads run before the loop starts, and the first failure in this order is the one
    // reported. Values read after it do no harm, since options is local.
    for (auto result :
         {read(doc, "mixed-port", options.mixedPort), read(doc, "mtu", options.mtu),
          read(doc, "enable-tun", options.enableTun),
          read(doc, "strict-route", options.strictRoute),
          read(doc, "bypass-lan", options.bypassLan),
          read(doc, "tun-implementation", options.tunStack),
          read(doc, "remote-dns-address", options.remoteDns),
          read(doc, "direct-dns-address", options.directDns), read(doc, "log-level", level)}) {
        if (!result)
            return std::unexpected(result.error());
    }
    auto parsedLevel = logLevel(level);
    if (!parsedLevel)
        return std::unexpected(parsedLevel.error());
    options.logLevel = *parsedLevel;
    return options;
}

}  // namespace

// These switches stay in force until an applied document brings its own.
OptionStore::OptionStore(FaultSwitches environmentFaults)
    : m_faults(std::move(environmentFaults)) {}

std::expected<void, std::string> OptionStore::apply(std::string_view json) {
    // The depth is measured on the raw text, before the parser builds any nested values.
    if (TextCodec::jsonNesting(json) > kDeepest) {
        return std::unexpected("the options are nested too deeply");
    }
    // The last argument turns exceptions off; bad JSON comes back as a discarded value, which the
    // next check catches.
    auto doc = ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::unexpected("the options are not a JSON object");
    }
    auto options = readOptions(doc);
    if (!options)
        return std::unexpected(options.error());
    // Stays empty when the document has no such key, and the stored switches are then kept, unlike
    // the options, which are replaced each time.
    std::optional<FaultSwitches> faults;
    if (const auto found = doc.find(FaultSwitches::kOptionKey); found != doc.end()) {
        auto parsed = FaultSwitches::fromJson(*found);
        if (!parsed)
            return std::unexpected(parsed.error());
        faults = std::move(*parsed);
    }
    // Nothing below can refuse the document, so the values change together under one lock.
    std::lock_guard lock(m_mutex);
    m_document = std::move(doc);
    m_options = std::move(*options);
    if (faults)
        m_faults = std::move(*faults);
    return {};
}

CoreOptions OptionStore::options() const {
    std::lock_guard lock(m_mutex);
    return m_options;
}

FaultSwitches OptionStore::faults() const {
    std::lock_guard lock(m_mutex);
    return m_faults;
}

nlohmann::ordered_json OptionStore::document() const {
    std::lock_guard lock(m_mutex);
    return m_document;
}

}  // namespace nimbrel
