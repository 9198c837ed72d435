/*
 * Builds clients by merging each caller's options over a stored base, unless a custom maker is
 * set, which then replaces the merge entirely.
 */
#include "app/core/http/http_client_factory.h"

namespace quil {

HttpClientFactory::HttpClientFactory(HttpClientOptions base) : m_base(std::move(base)) {}

std::unique_ptr<HttpClient> HttpClientFactory::make(HttpClientOptions options) const {
    if (m_make) {
        return m_make(options);
    }
    if (options.userAgent.isEmpty()) {
        options.userAgent = m_base.userAgent;
    }
    // Lists are joined, base entries first, so neither side's mappings are dropped.
    options.resolve = m_base.resolve + options.resolve;
    options.connectTo = m_base.connectTo + options.connectTo;
    // Several PEM certificates in a row are read one after another.
    if (!m_base.extraCaPem.isEmpty()) {
        // The newline keeps one certificate's END line apart from the next BEGIN line.
        options.extraCaPem = m_base.extraCaPem + '\n' + options.extraCaPem;
    }
    if (options.clock == nullptr) {
        options.clock = m_base.clock;
    }
    if (options.scheduler == nullptr) {
        options.scheduler = m_base.scheduler;
    }
    return std::make_unique<HttpClient>(std::move(options));
}

}  // namespace quil
