#include "nimbrel-core/server_queue.h"

namespace nimbrel {

ServerQueue::ServerQueue(std::unique_ptr<grpc::ServerCompletionQueue> queue)
    : m_queue(std::move(queue)) {}

ServerQueue::~ServerQueue() {
    shutdown();
}

bool ServerQueue::askIfOpen(const std::function<void()>& ask) {
    // Held while asking: a queue shut down between the check and the request would take it as
    // an operation on a closed queue.
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    ask();
    return true;
}

void ServerQueue::start(int count) {
    for (int i = 0; i < count; ++i) {
        m_threads.emplace_back([queue = m_queue.get()] {
            void* tag = nullptr;
            bool ok = false;
            // Without a deadline the thread sleeps until an operation completes.
            while (queue->Next(&tag, &ok))
                static_cast<Operation*>(tag)->complete(ok);
        });
    }
}

void ServerQueue::shutdown() {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed)
            return;
        m_closed = true;
    }
    m_queue->Shutdown();
    if (m_threads.empty()) {
        void* tag = nullptr;
        bool ok = false;
        while (m_queue->Next(&tag, &ok))
            static_cast<Operation*>(tag)->complete(ok);
    }
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

}  // namespace nimbrel
