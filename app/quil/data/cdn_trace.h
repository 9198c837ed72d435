#pragma once

#include <QString>

namespace quil {

// The public CDN trace endpoint: a GET of "/cdn-cgi/trace" over HTTPS answers 200 with a few
// lines of plain text. The transport probes use it as their second request.
inline constexpr auto kPublicCdnTraceUrl = "https://www.cloudflare.com/cdn-cgi/trace";

// This run's CDN trace URL: the public one, or the same path on the outside origin when the
// settings name one.
QString cdnTraceUrl();

}  // namespace quil
