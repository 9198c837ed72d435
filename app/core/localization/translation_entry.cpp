/*
 * Looks up named arguments and link builders, throwing an ArgumentError with the name when one is
 * absent. The references returned point into the caller's map, so they hold only while its entry
 * does.
 */
#include "app/core/localization/translation_entry.h"

#include "app/core/error/app_error.h"

namespace quil {

namespace {

template <typename Map>
const typename Map::mapped_type& required(const Map& map, const QString& name) {
    const auto found = map.find(name);
    if (found == map.end()) {
        throw ArgumentError(QStringLiteral("Missing required argument: %1").arg(name));
    }
    return found->second;
}

}  // namespace

const TextArg& requiredArg(const TextArgs& args, const QString& name) {
    return required(args, name);
}

const LinkBuilder& requiredLink(const LinkBuilders& builders, const QString& name) {
    const LinkBuilder& builder = required(builders, name);
    // An empty std::function would otherwise throw bad_function_call when invoked, without saying
    // which link it was.
    if (!builder) {
        throw ArgumentError(QStringLiteral("Empty link builder: %1").arg(name));
    }
    return builder;
}

}  // namespace quil
