#pragma once

#include "app/core/http/http_client.h"

#include <concepts>
#include <functional>
#include <memory>

namespace quil {

// Makes the HTTP clients of one trust and reach. Each client trusts the system's store plus the
// factory's extra authority and takes its name mappings, clock and scheduler; the caller adds
// what belongs to its own use (user agent, limits). The app has two: one for the service and the
// outside hosts it names (trusting the service's extra authority), and a plain one for other
// peers (external subscriptions), which keep the system's roots alone.
class HttpClientFactory {
public:
    // Clients that trust the system's store alone.
    HttpClientFactory() = default;
    // Clients made with `base` under each caller's options.
    explicit HttpClientFactory(HttpClientOptions base);
    // Clients made by `make` alone (tests that count or keep the clients they hand out).
    template <typename F>
        requires std::is_invocable_r_v<std::unique_ptr<HttpClient>, F&>
    HttpClientFactory(F make)  // NOLINT(google-explicit-constructor): a plain callable reads as a factory
        : m_make([make = std::move(make)](const HttpClientOptions&) mutable { return make(); }) {}

    // `options` with the factory's trust, mappings and clock added (its own win where both set one).
    std::unique_ptr<HttpClient> make(HttpClientOptions options = {}) const;
    std::unique_ptr<HttpClient> operator()() const { return make(); }

private:
    HttpClientOptions m_base;
    std::function<std::unique_ptr<HttpClient>(const HttpClientOptions&)> m_make;
};

}  // namespace quil
