/*
 * Starts the core inside this process and keeps the foreground client on a channel that has been
 * verified. Setup runs in two steps: the first has the core listen on a loopback port and builds
 * the channel and client for it, the second asks the foreground channel object for a verified
 * transport and swaps the client if that transport is a different one. The second step needs the
 * object the first one creates, so it runs only after an empty text. Failures of either step come
 * back as non-empty text.
 */
#include "app/nimbrelcore/core_interface_desktop.h"

#include "app/core/error/app_error.h"
#include "app/core/utils/loopback_port.h"
#include "app/nimbrelcore/core_rpc_factory.h"
#include "app/nimbrelcore/foreground_rpc_channel.h"
#include "app/nimbrelcore/nimbrel_core_loader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace quil {

namespace {

// The core's setup mode for a plain-text server guarded by the secret; its meaning, like that of
// the two trailing zeros, belongs to the library.
constexpr int kPlainTextMode = 3;

// NUL-terminated copies made with the C allocator, freed whatever happens to the call.
class CBuffers {
public:
    CBuffers() = default;
    // A copy would hold the same pointers and free them a second time.
    CBuffers(const CBuffers&) = delete;
    CBuffers& operator=(const CBuffers&) = delete;
    ~CBuffers() {
        for (char* buffer : m_buffers) {
            std::free(buffer);
        }
    }

    const char* add(const QByteArray& text) {
        char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(text.size()) + 1));
        if (copy == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(copy, text.constData(), static_cast<std::size_t>(text.size()));
        copy[text.size()] = '\0';
        m_buffers.push_back(copy);
        return copy;
    }

private:
    std::vector<char*> m_buffers;
};

}  // namespace

CoreInterfaceDesktop::CoreInterfaceDesktop(NimbrelCoreLoader& loader, CoreRpcFactory& rpc)
    : m_loader(loader), m_rpc(rpc) {}

CoreInterfaceDesktop::~CoreInterfaceDesktop() = default;

QCoro::Task<QString> CoreInterfaceDesktop::setup(Directories directories, bool /*debug*/) {
    // Keeps this object alive while the coroutine is suspended; it must already be owned by a
    // shared_ptr.
    auto self = std::static_pointer_cast<CoreInterfaceDesktop>(shared_from_this());
    RetryableCoreSetup::SetupTask start = [self, directories]() {
        return self->setupIsolated(directories);
    };
    auto attempt = m_setupRunner.run(std::move(start));
    const QString text = co_await attempt;
    if (!text.isEmpty()) {
        co_return text;
    }
    co_return co_await self->adoptVerifiedChannel();
}

QCoro::Task<QString> CoreInterfaceDesktop::adoptVerifiedChannel() {
    auto self = std::static_pointer_cast<CoreInterfaceDesktop>(shared_from_this());
    try {
        // A local reference, so the object survives the wait even if another setup replaces the
        // member.
        auto foreground = m_foreground;
        auto channel = co_await foreground->verified();
        // Compared by identity: the same channel keeps the client that callers may already hold.
        if (channel != self->m_foregroundTransport) {
            auto client = self->m_rpc.coreClient(channel);
            // Must be read before the foreground slot changes, since afterwards the two slots
            // would differ even without a worker.
            const bool shared = self->fgClient() == self->bgClient();
            self->setFgClient(client);
            self->m_foregroundTransport = channel;
            // A worker's client stays where it is; only a client shared with the foreground moves.
            if (shared) {
                self->setBgClient(client);
            }
        }
    } catch (const std::exception&) {
        co_return QString::fromLatin1(kUnavailable);
    }
    co_return QString();
}

QCoro::Task<QString> CoreInterfaceDesktop::setupIsolated(Directories directories) {
    const int port = freeLoopbackPort();
    const QByteArray address = QByteArrayLiteral("127.0.0.1:") + QByteArray::number(port);
    QString answer;
    {
        CBuffers buffers;
        const char* base = buffers.add(directories.baseDir.toUtf8());
        const char* working = buffers.add(directories.workingDir.toUtf8());
        const char* temp = buffers.add(directories.tempDir.toUtf8());
        const char* listen = buffers.add(address);
        const char* secret = buffers.add(QByteArray::fromStdString(m_loader.secret()));
        // Synchronous on purpose: the core is serving when `setup` returns.
        answer = m_loader.box().setup(base, working, temp, kPlainTextMode, listen, secret, 0, 0);
    }
    // Returns before any member is assigned, so a refused setup leaves earlier channels and
    // clients in place.
    if (!answer.isEmpty()) {
        co_return answer;
    }
    auto channel = m_rpc.plainTextChannel(port, m_loader.secret());
    m_foregroundTransport = channel;
    m_foreground = std::make_shared<ForegroundRpcChannel>(port, m_loader.secret(), channel, m_rpc);
    auto client = m_rpc.coreClient(channel);
    setFgClient(client);
    // Both slots get the very same object, which is how a missing worker is recognised later.
    setBgClient(client);
    co_return QString();
}

}  // namespace quil
