// Download and upload of the stand-in service's speed test over loopback TLS, one request at a
// time as one worker of the app's measurement sends them: the service must be far faster than
// any link it stands in front of, so the demo's measurement shows the machine's route.
// Goal: at least 500 Mbit/s each way. Run: scripts/build bench && build/bench/bin/support_speed_bench
#include "service/service_fixture.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <regex>
#include <stdexcept>

namespace {

using quil::service::ServiceFixture;

struct SpeedSession {
    ServiceFixture service;
    httplib::Headers headers;

    SpeedSession() {
        const auto client = connect();
        const auto page = client->Get("/support/");
        std::smatch csrf;
        if (!page || !std::regex_search(page->body, csrf, std::regex("name=\"csrf\" value=\"([^\"]+)\""))) {
            throw std::runtime_error("no support session");
        }
        headers = {{"Cookie", "vaziz_feedback_csrf=" + csrf[1].str()}, {"X-Vaziz-Speed-CSRF", csrf[1].str()}};
    }
    std::unique_ptr<httplib::SSLClient> connect() const {
        auto client = std::make_unique<httplib::SSLClient>(service.host(), service.port());
        client->set_ca_cert_path(service.caPath().c_str());
        client->enable_server_certificate_verification(true);
        return client;
    }
};

SpeedSession& session() {
    static SpeedSession shared;
    return shared;
}

void reportRate(benchmark::State& state, std::size_t bytesPerRequest) {
    const auto bytes = static_cast<double>(state.iterations()) * static_cast<double>(bytesPerRequest);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["Mbit"] = benchmark::Counter(bytes * 8 / 1e6, benchmark::Counter::kIsRate);
}

void BM_SpeedDownload(benchmark::State& state) {
    const auto client = session().connect();
    for (auto _ : state) {
        const auto answer = client->Get("/support/speed/download?n=1-0", session().headers);
        if (!answer || answer->status != 200 || answer->body.size() != 2097152) {
            state.SkipWithError("download refused");
            break;
        }
    }
    reportRate(state, 2097152);
}
BENCHMARK(BM_SpeedDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeedUpload(benchmark::State& state) {
    const auto client = session().connect();
    const std::string payload(1048576, 'u');
    for (auto _ : state) {
        const auto answer = client->Post("/support/speed/upload?n=1-0", session().headers, payload, "application/octet-stream");
        if (!answer || answer->status != 200 || answer->body != "ok") {
            state.SkipWithError("upload refused");
            break;
        }
    }
    reportRate(state, 1048576);
}
BENCHMARK(BM_SpeedUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
