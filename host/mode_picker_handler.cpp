/*
 * Answers "dismiss" with a null JSON value and turns any other method into a
 * MissingHandlerException that carries its name.
 */
#include "host/mode_picker_handler.h"

#include "app/core/platform/missing_handler_exception.h"

namespace quil::host {

QCoro::Task<nlohmann::ordered_json> ModePickerHandler::handle(MethodCall call) {
    if (call.method != QStringLiteral("dismiss")) {
        throw MissingHandlerException(call.method);
    }
    co_return nlohmann::ordered_json();
}

}  // namespace quil::host
