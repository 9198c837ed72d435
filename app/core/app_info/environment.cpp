/*
 * Turns the environment into its short text.
 */
#include "app/core/app_info/environment.h"

namespace quil {

QString toString(Environment environment) {
    switch (environment) {
        case Environment::prod: return QStringLiteral("prod");
        case Environment::dev: return QStringLiteral("dev");
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return QStringLiteral("prod");
}

}  // namespace quil
