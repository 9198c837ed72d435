#pragma once

#include "app/quil/data/mode_configuration_parser.h"

#include <memory>

namespace quil {

class CoreClient;

// Asks the in-process core's Parse call for a link's configuration, with the core service's
// error wording: only the texts below reach the caller, never the core's own message.
// Recovering a vanished core is the core service's business, not this adapter's.
class CoreClientModeParser final : public ModeConfigurationParser {
public:
    explicit CoreClientModeParser(std::shared_ptr<CoreClient> client);

    // Throws FormatException "Mode preparation failed" for a refused or malformed answer,
    // GrpcError (same code, fixed message) for a failed call, TimeoutException for a time-out.
    QCoro::Task<QString> parseModeConfiguration(QString link) override;

private:
    std::shared_ptr<CoreClient> m_client;
};

}  // namespace quil
