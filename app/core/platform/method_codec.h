#pragma once

#include "app/core/platform/binary_messenger.h"
#include "app/core/platform/method_call.h"
#include "app/core/platform/platform_exception.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <variant>

namespace quil {

// What one event-channel message carries: a value, an error, or the end of the stream.
struct ChannelEndOfStream {};
using ChannelEvent = std::variant<nlohmann::ordered_json, PlatformException, ChannelEndOfStream>;

// The encoding of every channel crossing: CBOR, which keeps text apart from bytes and integers
// apart from doubles, and keeps the key order of maps.
//   call:      [method, arguments]
//   success:   [value]
//   error:     [code, message or null, details]
//   end:       []            (event channels only)
// A reply of no bytes at all means the other side has no handler. Everything decoded here came
// from the other side, so it is checked and refused with FormatException, never asserted.
class MethodCodec {
public:
    static ChannelBytes encodeCall(const MethodCall& call);
    static MethodCall decodeCall(const ChannelBytes& bytes);

    static ChannelBytes encodeSuccess(const nlohmann::ordered_json& value);
    static ChannelBytes encodeError(const PlatformException& error);
    static ChannelBytes encodeEndOfStream();

    // The value of a reply; throws the PlatformException it carries, MissingHandlerException for
    // no reply, FormatException for malformed bytes.
    static nlohmann::ordered_json decodeReply(const std::optional<ChannelBytes>& reply,
                                              const QString& channel, const QString& method);
    static ChannelEvent decodeEvent(const ChannelBytes& bytes);
};

}  // namespace quil
