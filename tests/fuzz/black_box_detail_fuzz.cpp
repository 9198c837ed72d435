// Fuzz target: any bytes, read as a console detail reply, must give details that keep the tree's
// bounds or a FormatException: never a crash, a hang or another error. The same bytes read as a
// list page must give a page or a FormatException.
#include "app/quil/domain/black_box.h"

#include <nlohmann/json.hpp>

#include <QString>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using Json = nlohmann::ordered_json;
using quil::BlackBoxReportDetails;

// Walks a frozen tree within the bounds it must keep, counting its values.
void walk(const Json& value, int depth, std::size_t& values) {
    ++values;
    if (depth > BlackBoxReportDetails::kMostDepth || value.is_binary() || value.is_discarded()) {
        std::abort();
    }
    // Measured as a QString because its size counts UTF-16 units: é is two bytes in the
    // std::string but one unit here.
    if (value.is_string() &&
        QString::fromStdString(value.get<std::string>()).size() > BlackBoxReportDetails::kMostTextLength) {
        std::abort();
    }
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        std::abort();
    }
    if (value.is_object()) {
        for (const auto& [key, item] : value.items()) {
            if (QString::fromStdString(key).size() > BlackBoxReportDetails::kMostKeyLength) {
                std::abort();
            }
            walk(item, depth + 1, values);
        }
    } else if (value.is_array()) {
        for (const Json& item : value) {
            walk(item, depth + 1, values);
        }
    }
}

void checkDetails(const Json& reply) {
    // find gives end() for a reply that is no object, so arrays and numbers get the fixed id.
    // Otherwise the reply's own id is used when it is a string, which lets the id comparison below
    // hold for whatever id the input carries.
    const auto report = reply.find("report");
    const QString id = report != reply.end() && report->is_object() && report->contains("id") &&
                               (*report)["id"].is_string()
                           ? QString::fromStdString((*report)["id"].get<std::string>())
                           : QStringLiteral("e:00000000000000000000000000000000");
    // std::abort is no exception, so the handlers below cannot swallow a failed check; they sort
    // just what is thrown in here.
    try {
        const auto details = BlackBoxReportDetails::fromJson(reply, id);
        // Runs on across the sections, as the limit on values is checked for all of them together.
        std::size_t values = 0;
        std::set<QString> ids;
        if (details.report.id != id || details.sections.size() > BlackBoxReportDetails::kMostSections) {
            std::abort();
        }
        for (const auto& section : details.sections) {
            // insert reports false for an id already seen, so this also catches duplicate section
            // ids.
            if (section.id().isEmpty() || !ids.insert(section.id()).second ||
                !(section.data().is_object() || section.data().is_array())) {
                std::abort();
            }
            walk(section.data(), 0, values);
        }
        if (values > BlackBoxReportDetails::kMostValues) {
            std::abort();
        }
    } catch (const quil::FormatException&) {
    } catch (...) {
        std::abort();
    }
}

void checkPage(const Json& reply) {
    try {
        const auto page = quil::BlackBoxReportPage::fromJson(reply, QStringLiteral("c1"));
        // A next cursor equal to the one passed in would send a caller paging through the list
        // back to the same page. An absent cursor differs from "c1" and passes.
        if (page.reports.size() > quil::BlackBoxReportPage::kMostReports || page.nextCursor == QStringLiteral("c1") ||
            (page.nextCursor && page.nextCursor->isEmpty())) {
            std::abort();
        }
    } catch (const quil::FormatException&) {
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // With exceptions switched off, malformed bytes give a discarded value, and the run ends
    // without reaching the readers.
    const auto reply = Json::parse(data, data + size, nullptr, false);
    if (!reply.is_discarded()) {
        checkPage(reply);
        checkDetails(reply);
    }
    return 0;
}
