// Fuzz target: any bytes, read as a stored or reported site check document and as a host the
// user typed, must give a record or a FormatException, and a host or a
// SiteDiagnosticInputException: never a crash or another error. What is accepted must survive
// being written and read again.
#include "app/quil/domain/site_diagnostic_record.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

void checkHost(const QString& text) {
    try {
        const QString host = quil::normalizeSiteDiagnosticHost(text);
        if (quil::normalizeSiteDiagnosticHost(host) != host) {
            std::abort();
        }
    } catch (const quil::SiteDiagnosticInputException&) {
    } catch (...) {
        std::abort();
    }
}

void checkDocument(const Json& document) {
    try {
        const auto record = quil::SiteDiagnosticRecord::fromJson(document);
        const Json written = record.toJson();
        const auto again = quil::SiteDiagnosticRecord::fromJson(Json::parse(record.compactJson().toStdString()));
        if (again.toJson() != written || Json::parse(record.exportJson().toStdString()) != written) {
            std::abort();
        }
    } catch (const quil::FormatException&) {
    } catch (...) {
        std::abort();
    }
    try {
        const auto result = quil::SiteDiagnosticResult::fromJson(document);
        if (quil::SiteDiagnosticResult::fromJson(result.toJson()) != result) {
            std::abort();
        }
    } catch (const quil::FormatException&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    checkHost(QString::fromUtf8(bytes));
    const auto document = Json::parse(bytes, nullptr, false);
    if (!document.is_discarded()) {
        checkDocument(document);
    }
    return 0;
}
