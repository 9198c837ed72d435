#pragma once

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace quil {
class CoreClient;
}

namespace quil::test {

// The real stand-in core library, loaded with dlopen as the app loads its core and set up as the
// in-process core (plain-text gRPC on a free loopback port, folders in a temp folder). One per
// test at a time: the library keeps one core per process. `error` says why it is not ready.
class StandInCore {
public:
    StandInCore();
    ~StandInCore();
    StandInCore(const StandInCore&) = delete;
    StandInCore& operator=(const StandInCore&) = delete;

    bool ready() const { return m_error.isEmpty(); }
    const QString& error() const { return m_error; }
    // A client of the core's API over its loopback channel.
    std::shared_ptr<CoreClient> client() const;

private:
    QTemporaryDir m_folder;
    int m_port = 0;
    QString m_error;
};

}  // namespace quil::test
