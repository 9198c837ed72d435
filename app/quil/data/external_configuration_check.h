#pragma once

#include "app/quil/data/mode_configuration_parser.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// An external mode runs with the core's own configuration for its link, unchanged; this makes
// sure the core kept everything the link fixes (endpoint, credentials, TLS, Reality,
// fingerprint, obfuscation, transport). A difference throws FormatException with a short English
// text naming what changed. Errors of the link rules, the parser and decoding pass through.
QCoro::Task<QString> prepareExternalConfiguration(VpnMode mode, std::shared_ptr<ModeConfigurationParser> parser);

// The check itself, on the canonical link and the parser's answer; gives the answer as compact
// JSON.
QString checkExternalConfiguration(const QString& canonicalLink, const QString& answer);

}  // namespace quil
