#include "app/quil/data/native_access_storage.h"

#include "app/core/error/app_error.h"
#include "app/core/preferences/type_error.h"
#include "app/utils/bounded_json.h"

namespace quil {
namespace {

using Json = nlohmann::ordered_json;

}  // namespace

QCoro::Task<std::optional<Json>> NativeAccessStorage::load() const {
    // The copy keeps the call's channel valid should this adapter go away while it waits.
    const MethodChannel channel = m_channel;
    const Json answer = co_await channel.invoke(QStringLiteral("load"), nullptr, kCallLimit);
    if (answer.is_null()) {
        co_return std::nullopt;
    }
    if (!answer.is_string()) {
        throw TypeError(QStringLiteral("Access record is not a text"));
    }
    const auto& text = answer.get_ref<const std::string&>();
    if (QString::fromStdString(text).size() > kMostRecordLength) {
        throw FormatException(QStringLiteral("Invalid access record"));
    }
    // Parsed without exceptions: a parser's message would quote the record, grant included.
    // Bounded: the record is copied and its claim sent on, and the file is the native side's.
    auto record = parseBoundedJson(text, kMostServiceJsonDepth);
    if (!record) {
        throw FormatException(QStringLiteral("Invalid access record"));
    }
    if (!record->is_object()) {
        throw TypeError(QStringLiteral("Access record is not a map"));
    }
    co_return std::move(*record);
}

QCoro::Task<void> NativeAccessStorage::save(Json record) const {
    const MethodChannel channel = m_channel;
    co_await channel.invoke(QStringLiteral("save"), record.dump(), kCallLimit);
}

QCoro::Task<Json> NativeAccessStorage::device() const {
    if (!m_version) {
        throw StateError(QStringLiteral("The installed app's identity was not given"));
    }
    const QString version = *m_version;
    const MethodChannel channel = m_channel;
    const Json answer = co_await channel.invoke(QStringLiteral("device"), nullptr, kCallLimit);
    const auto model = answer.find("model");
    if (!answer.is_object() || model == answer.end() || !model->is_string()) {
        throw FormatException(QStringLiteral("Device model unavailable"));
    }
    const QString text = QString::fromStdString(model->get<std::string>());
    if (text.isEmpty() || text.size() > kMostModelLength) {
        throw FormatException(QStringLiteral("Device model unavailable"));
    }
    co_return Json{{"platform", kPlatform}, {"model", text.toStdString()}, {"version", version.toStdString()}};
}

}  // namespace quil
