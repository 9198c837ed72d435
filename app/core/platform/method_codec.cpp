/*
 * Translates calls, replies and events to and from CBOR arrays, telling the kinds of reply and
 * event apart by array length alone. The decoders first parse the bytes through one shared helper,
 * then check the shape of the envelope before they index into it. Replies and events share the
 * value and error envelopes, so the same encoders serve both.
 */
#include "app/core/platform/method_codec.h"

#include "app/core/platform/missing_handler_exception.h"

namespace quil {

namespace {

using Json = nlohmann::ordered_json;

ChannelBytes toBytes(const Json& value) {
    return Json::to_cbor(value);
}

Json fromBytes(const ChannelBytes& bytes) {
    // Strict parsing also refuses bytes left over after the value. With exceptions turned off, a
    // failed parse gives a discarded value, which becomes the FormatException callers expect.
    Json value = Json::from_cbor(bytes, true, false);
    if (value.is_discarded()) {
        throw FormatException(QStringLiteral("Malformed channel message"));
    }
    return value;
}

QString textOf(const Json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// The caller must have checked that the envelope has three elements, as indexing a const array
// does not check bounds. The details may be any value and pass through unchecked.
PlatformException errorFrom(const Json& envelope) {
    const Json& code = envelope[0];
    const Json& message = envelope[1];
    if (!code.is_string() || !(message.is_string() || message.is_null())) {
        throw FormatException(QStringLiteral("Malformed channel error"));
    }
    return PlatformException(textOf(code),
                             message.is_null() ? std::nullopt : std::optional(textOf(message)),
                             envelope[2]);
}

}  // namespace

ChannelBytes MethodCodec::encodeCall(const MethodCall& call) {
    return toBytes(Json::array({call.method.toStdString(), call.arguments}));
}

MethodCall MethodCodec::decodeCall(const ChannelBytes& bytes) {
    const Json call = fromBytes(bytes);
    if (!call.is_array() || call.size() != 2 || !call[0].is_string()) {
        throw FormatException(QStringLiteral("Malformed method call"));
    }
    return MethodCall{textOf(call[0]), call[1]};
}

ChannelBytes MethodCodec::encodeSuccess(const Json& value) {
    // The wrapping keeps lists unambiguous: [1, 2, 3] travels as [[1, 2, 3]], of length 1, and so
    // is not taken for an error of length 3.
    return toBytes(Json::array({value}));
}

ChannelBytes MethodCodec::encodeError(const PlatformException& error) {
    const auto& message = error.platformMessage();
    // A missing message is written as null, which keeps the three positions fixed and differs from
    // an empty text.
    return toBytes(
        Json::array({error.code().toStdString(),
                     message ? Json(message->toStdString()) : Json(nullptr), error.details()}));
}

ChannelBytes MethodCodec::encodeEndOfStream() {
    return toBytes(Json::array());
}

// The channel and method only word the error texts. An empty array, valid as an event, is
// malformed as a reply.
Json MethodCodec::decodeReply(const std::optional<ChannelBytes>& reply, const QString& channel,
                              const QString& method) {
    if (!reply) {
        throw MissingHandlerException(
            QStringLiteral("No handler for method %1 on channel %2").arg(method, channel));
    }
    const Json envelope = fromBytes(*reply);
    if (envelope.is_array() && envelope.size() == 1) {
        return envelope[0];
    }
    if (envelope.is_array() && envelope.size() == 3) {
        throw errorFrom(envelope);
    }
    throw FormatException(
        QStringLiteral("Malformed reply to %1 on channel %2").arg(method, channel));
}

// An error envelope is returned here, not thrown as in decodeReply, because an error event is
// ordinary stream content.
ChannelEvent MethodCodec::decodeEvent(const ChannelBytes& bytes) {
    const Json envelope = fromBytes(bytes);
    if (!envelope.is_array()) {
        throw FormatException(QStringLiteral("Malformed channel event"));
    }
    switch (envelope.size()) {
        case 0:
            return ChannelEndOfStream{};
        case 1:
            return envelope[0];
        case 3:
            return errorFrom(envelope);
        default:
            throw FormatException(QStringLiteral("Malformed channel event"));
    }
}

}  // namespace quil
