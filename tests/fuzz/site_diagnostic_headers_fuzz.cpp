// Fuzz target: any bytes, read as the reply to a site check's request and cut into chunks in
// any way, must give the same outcome however they are cut: a final status of 200 to 599 (never
// 101), a redirect host only for a 3xx and only one that normalises to itself, or one of the
// reader's failures. The first input byte chooses the cuts; the rest is the reply.
#include "app/quil/data/site_diagnostics_io.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const QString kHost = QStringLiteral("site.quilvpn-test.net");

// "200", "302 site.example.org" or the failure kind.
std::string outcomeOf(std::vector<QByteArray> chunks) {
    // No event loop runs here: the stream delivers at once and the reader settles inside it.
    const auto reading =
        quil::SharedFuture<quil::SiteHttpObservation>::fromTask(quil::readSiteDiagnosticHttpHeaders(
            quil::Stream<QByteArray>::fromValues(std::move(chunks)), kHost));
    if (!reading.isReady()) {
        std::abort();
    }
    try {
        const auto observation = reading.result();
        const auto code = observation.statusCode;
        if (code < 200 || code > 599) {
            std::abort();
        }
        if (!observation.redirectHost) {
            return std::to_string(code);
        }
        if (code < 300 || code > 399 ||
            quil::normalizeSiteDiagnosticHost(*observation.redirectHost) !=
                *observation.redirectHost) {
            std::abort();
        }
        return std::to_string(code) + ' ' + observation.redirectHost->toStdString();
    } catch (const quil::SiteDiagnosticFailure& failure) {
        const auto kind = quil::siteErrorKindByName(failure.kind());
        if (kind != quil::SiteDiagnosticErrorKind::invalidHttpResponse &&
            kind != quil::SiteDiagnosticErrorKind::responseHeadersTooLarge &&
            kind != quil::SiteDiagnosticErrorKind::connectionClosed) {
            std::abort();
        }
        return failure.kind().toStdString();
    } catch (...) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const QByteArray reply(reinterpret_cast<const char*>(data + 1),
                           static_cast<qsizetype>(size - 1));
    const std::string whole = outcomeOf({reply});

    std::vector<QByteArray> bytes;
    for (const char byte : reply) {
        bytes.emplace_back(1, byte);
    }
    std::mt19937 random(data[0]);
    std::vector<QByteArray> cuts;
    for (qsizetype at = 0; at < reply.size();) {
        const auto length = static_cast<qsizetype>(1 + random() % 64);
        cuts.push_back(reply.mid(at, length));
        at += length;
    }
    if (outcomeOf(std::move(bytes)) != whole || outcomeOf(std::move(cuts)) != whole) {
        std::abort();
    }
    return 0;
}
