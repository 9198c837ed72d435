#include "app/quil/domain/black_box_export.h"

#include "app/core/time/iso_time.h"
#include "app/quil/domain/black_box_number.h"

#include <nlohmann/json.hpp>

#include <string>

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kIndent = 2;

std::string utf8(const QString& text) {
    return text.toStdString();
}

// A text as a JSON string literal. Texts come from QStrings or a parsed reply, so they are valid
// UTF-8; "replace" only keeps a broken one from failing the whole export.
std::string quoted(const std::string& text) {
    return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Writes like nlohmann's indented dump, except for numbers: the library writes a whole real from
// 1e15 up with an exponent and no ".0", and 0.00001 as 1e-05, while the console shows every
// number in its one text form, and the document should read the same as the screen.
void write(std::string& out, const Json& value, int level) {
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool isObject = value.is_object();
        if (value.empty()) {
            out += isObject ? "{}" : "[]";
            return;
        }
        const std::string inner(std::size_t((level + 1) * kIndent), ' ');
        const std::string outer(std::size_t(level * kIndent), ' ');
        out += isObject ? "{\n" : "[\n";
        bool first = true;
        for (const auto& item : value.items()) {
            out += first ? "" : ",\n";
            first = false;
            out += inner;
            if (isObject) {
                out += quoted(item.key()) + ": ";
            }
            write(out, item.value(), level + 1);
        }
        out += "\n" + outer + (isObject ? "}" : "]");
        return;
    }
    case Json::value_t::string:
        out += quoted(value.get_ref<const std::string&>());
        return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        out += blackBoxNumberText(value).toStdString();
        return;
    default:
        out += value.dump();
        return;
    }
}

Json reportJson(const BlackBoxReport& report) {
    Json out = Json::object();
    out["id"] = utf8(report.id);
    out["kind"] = utf8(blackBoxReportKindName(report.kind));
    out["title"] = utf8(report.title);
    out["description"] = utf8(report.description);
    out["received_at"] = utf8(formatIsoUtc(report.receivedAt));
    out["platform"] = utf8(report.platform);
    out["app_version"] = utf8(report.appVersion);
    return out;
}

}  // namespace

QString exportBlackBoxDiagnostics(const BlackBoxReportDetails& details, const Clock& clock) {
    Json sections = Json::array();
    for (const auto& section : details.sections) {
        Json entry = Json::object();
        entry["id"] = utf8(section.id());
        entry["title"] = utf8(section.title());
        entry["data"] = section.data();
        sections.push_back(std::move(entry));
    }
    Json document = Json::object();
    document["format"] = "quilmar.black-box.diagnostic";
    document["schema_version"] = 1;
    document["exported_at"] = utf8(formatIsoUtc(clock.now()));
    document["data_scope"] = "stored_snapshot_of_selected_report";
    document["report"] = reportJson(details.report);
    document["sections"] = std::move(sections);
    document["redacted"] = details.redacted;
    document["truncated"] = details.truncated;

    std::string out;
    write(out, document, 0);
    return QString::fromStdString(out);
}

}  // namespace quil
