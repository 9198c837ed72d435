#pragma once

#include "app/features/root/root_navigator.h"

#include <QPointer>

namespace quil {

// The one global handle on the root navigator, for code without a view of its own.
class RootNavKey {
public:
    static constexpr const char* kLabel = "rootNav";
    // Null while no root view exists.
    RootNavigator* navigator() const { return m_navigator; }
    void attach(RootNavigator* navigator) { m_navigator = navigator; }

private:
    QPointer<RootNavigator> m_navigator;
};

inline RootNavKey rootNavKey;

}  // namespace quil
