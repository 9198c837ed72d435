// Arbitrary prepare input through the input policy: it may refuse, never crash or hang. An
// even first byte pairs the rest, as configuration, with a well-formed certificate so the
// configuration walk is reached; an odd one splits the rest into certificate and configuration.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "tunnel-helper/quil_helper_input.h"

namespace {

constexpr std::string_view kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBcjCCARmgAwIBAgIUI5ZjctZDLS4eHBQ2OMxvdH1fhd4wCgYIKoZIzj0EAwIw
DzENMAsGA1UEAwwEZnV6ejAeFw0yNjEyMTYwODI0MTRaFw0yNjEyMTcwODI0MTRa
MA8xDTALBgNVBAMMBGZ1enowWTATBgcqhkjOPQIBBggqhkjOPQMBBwNCAARkobTE
T9AW4JPckxVstSKwmCAgmQdSX4fTAjZoOp6a4wJnaN/1bqyx/kw75mHKMzdvONK5
Kq/+/J5cCFp4HJpDo1MwUTAdBgNVHQ4EFgQUBrwwyoZVRkcSTOFGDIp2iyn57Rcw
HwYDVR0jBBgwFoAUBrwwyoZVRkcSTOFGDIp2iyn57RcwDwYDVR0TAQH/BAUwAwEB
/zAKBggqhkjOPQQDAgNHADBEAiBL2kxLkwxZ6sUssv7cnGFG6FcGhk78EkrSwSmN
EG4oKQIgFSNonpjMaBPQKgB3Rqy2r23Nu1hXy3Fnl56d8iPuiYY=
-----END CERTIFICATE-----
)";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    auto certificate = kCertificate;
    auto config = bytes;
    if (data[0] % 2 == 1) {
        const auto split = std::min<std::size_t>(data[0] * 16u, bytes.size());
        certificate = bytes.substr(0, split);
        config = bytes.substr(split);
    }
    try {
        quil::helper::QuilHelperInput::validate(certificate, config);
    } catch (const std::exception&) {
    }
    return 0;
}
