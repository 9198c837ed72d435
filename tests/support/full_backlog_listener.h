#pragma once

namespace quil::test {

// A loopback port whose accept queue is full, so new connection attempts get no answer at all:
// the nearest a test gets to a filtered port without leaving the machine.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    int port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    int m_port = 0;
};

}  // namespace quil::test
