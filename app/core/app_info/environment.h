#pragma once

#include "app/core/container/provider.h"

#include <QString>

namespace quil {

// Which service the app talks to. The running app is always `prod`, fixed by start-up.
enum class Environment { prod, dev };

QString toString(Environment environment);

// Has no value of its own: start-up (and each test that needs it) overrides it.
inline const Provider<Environment> environmentProvider{"environmentProvider", [](CellRef) -> Environment {
                                                           throw StateError(QStringLiteral("override environmentProvider"));
                                                       }};

}  // namespace quil
