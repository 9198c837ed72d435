#pragma once

#include "app/features/root/pass_through_view.h"

namespace quil {

// Shows the access screens until access is usable, then its child. The access screens are not in
// the app yet, so it shows the child; it keeps the local mixed-proxy port it was given, which the
// root view hands it anew when the option changes.
class PersonalAccessGate final : public PassThroughView {
public:
    PersonalAccessGate(int mixedPort, QWidget* child, QWidget* parent = nullptr)
        : PassThroughView(QStringLiteral("PersonalAccessGate"), child, parent), m_mixedPort(mixedPort) {}

    int mixedPort() const { return m_mixedPort; }
    void setMixedPort(int port) { m_mixedPort = port; }

private:
    int m_mixedPort;
};

}  // namespace quil
