#pragma once

#include "host/helper_relay.h"
#include "tunnel-helper/unique_fd.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quil::test {

// The helper's side of a connection: answers each call with what `answer` gives for it, and
// records the calls. Lives on a thread of its own, like the real helper.
class ScriptedHelper {
public:
    std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)> answer =
        [](const std::string& method, const nlohmann::json&) -> nlohmann::json {
        if (method == "health") {
            return {{"version", 5}, {"workerRunning", false}};
        }
        return {{"success", true}, {"error", nullptr}};
    };

    // A silent helper reads calls and never answers them.
    std::atomic<bool> answers = true;
    // Off: the ready notice waits for `sendReady`, as while the helper still checks its client.
    std::atomic<bool> readyAtOnce = true;
    // Held by another client: a connection's first call gets the busy notice and the connection
    // ends, as the helper does.
    std::atomic<bool> busy = false;

    ~ScriptedHelper() { close(); }

    // A connector for the relay: each call opens a new connection served here.
    host::HelperRelay::Connector connector() {
        return [this] {
            int ends[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
                return -1;
            }
            std::lock_guard lock(m_mutex);
            m_socket.reset(ends[1]);
            m_threads.emplace_back([this, fd = ends[1]] { serve(fd); });
            return ends[0];
        };
    }

    void notice(const nlohmann::json& frame) { write(frame.dump() + "\n"); }
    void sendReady() { notice({{"notice", "ready"}}); }
    // Ends the current connection from the helper's side.
    void drop() {
        std::lock_guard lock(m_mutex);
        ::shutdown(m_socket.get(), SHUT_RDWR);
    }
    void close() {
        drop();
        for (auto& thread : m_threads) {
            thread.join();
        }
        m_threads.clear();
    }

    std::vector<nlohmann::json> calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void serve(int fd) {
        if (readyAtOnce) {
            // As the helper does once its client check has passed.
            sendReady();
        }
        std::string buffer;
        char chunk[4096];
        for (;;) {
            const auto count = ::recv(fd, chunk, sizeof chunk, 0);
            if (count <= 0) {
                return;
            }
            buffer.append(chunk, static_cast<std::size_t>(count));
            for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
                const auto call = nlohmann::json::parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                {
                    std::lock_guard lock(m_mutex);
                    m_calls.push_back(call);
                }
                if (busy) {
                    notice({{"notice", "busy"}});
                    ::shutdown(fd, SHUT_RDWR);
                    return;
                }
                if (!answers) {
                    continue;
                }
                const nlohmann::json reply = {{"id", call["id"]},
                                    {"result", answer(call["method"], call["params"])}};
                write(reply.dump() + "\n");
            }
        }
    }

    void write(const std::string& frame) {
        std::lock_guard lock(m_mutex);
        ::send(m_socket.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    std::mutex m_mutex;
    helper::UniqueFd m_socket;
    std::vector<std::thread> m_threads;
    std::vector<nlohmann::json> m_calls;
};

}  // namespace quil::test
