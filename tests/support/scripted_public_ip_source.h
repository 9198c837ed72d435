/*
 * Each lookup parks its caller on a completer kept in `direct` or `vpn` in call order, so a test
 * lets a given call return by answering its entry. The network stream puts its current listener's
 * sink in one shared slot, which the two `network...` methods write to.
 */
#pragma once

#include "app/core/async/shared_future.h"
#include "app/core/async/stream.h"
#include "app/core/error/app_error.h"
#include "app/quil/domain/public_ip.h"

#include <memory>
#include <vector>

namespace quil::test {

// Each lookup waits until the test answers it; the network stream carries what the test sends.
class ScriptedPublicIpSource final : public PublicIpSource {
public:
    QCoro::Task<QString> directly() override { return pending(direct); }
    QCoro::Task<QString> throughVpn() override { return pending(vpn); }
    void cancel() override { ++cancels; }
    Stream<Unit> networkChanges() override {
        auto holder = m_sink;
        // The closures hold the slot itself, not `this`, so a cancel that comes after the source
        // is gone still has something to reset.
        return Stream<Unit>([holder](SinkPtr<Unit> sink) -> Stream<Unit>::Canceller {
            *holder = std::move(sink);
            return [holder]() { holder->reset(); };
        });
    }

    // Needs a listener: the slot is null before the first listen and after a cancel, so check
    // `listening` first.
    void networkChanged() { (*m_sink)->add(unit); }
    void networkFailed() { (*m_sink)->addError(ErrorPtr::make(StateError(QStringLiteral("channel")))); }
    bool listening() const { return *m_sink != nullptr; }

    std::vector<Completer<QString>> direct;
    std::vector<Completer<QString>> vpn;
    int cancels = 0;

private:
    static QCoro::Task<QString> pending(std::vector<Completer<QString>>& calls) {
        Completer<QString> answer;
        calls.push_back(answer);
        return answer.future().task();
    }

    std::shared_ptr<SinkPtr<Unit>> m_sink = std::make_shared<SinkPtr<Unit>>();
};

}  // namespace quil::test
