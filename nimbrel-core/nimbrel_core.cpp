#include "nimbrel-core/nimbrel_core.h"

#include <mutex>
#include <string>

#include "nimbrel-core/core_library.h"

namespace {

// Never destroyed: the worker and the app may still be in a call when the process exits,
// and closeGrpc is the orderly way down.
nimbrel::CoreLibrary& library() {
    static auto* instance = new nimbrel::CoreLibrary();
    return *instance;
}

// Texts handed back stay valid until the next call of the same entry point.
std::mutex g_textMutex;
std::string g_setupText;
std::string g_addClientText;
std::string g_serverCertificate;

std::string text(const char* value) {
    return value != nullptr ? value : "";
}

}  // namespace

extern "C" const char* setup(const char* baseDir, const char* workingDir, const char* tempDir,
                             int mode, const char* listenAddress, const char* secret,
                             int64_t /*reserved*/, uint8_t /*debug*/) {
    auto answer = library().setup(nimbrel::SetupArguments{
        text(baseDir), text(workingDir), text(tempDir), mode, text(listenAddress), text(secret)});
    std::lock_guard lock(g_textMutex);
    g_setupText = std::move(answer);
    return g_setupText.c_str();
}

extern "C" const char* AddGrpcClientPublicKey(const char* pem) {
    auto answer = library().addClient(text(pem));
    std::lock_guard lock(g_textMutex);
    g_addClientText = std::move(answer);
    return g_addClientText.c_str();
}

extern "C" const char* GetServerPublicKey(void) {
    auto certificate = library().serverCertificate();
    if (!certificate)
        return nullptr;
    std::lock_guard lock(g_textMutex);
    g_serverCertificate = std::move(*certificate);
    return g_serverCertificate.c_str();
}

extern "C" void closeGrpc(int /*mode*/) {
    library().close();
}
