#pragma once

#include <QString>

namespace quil {

class ProviderBase;

// Sees every cell of a container come, change and go, with the values' text forms (cellText).
// Called on the app's event loop, in the order the events happen.
class CellObserver {
public:
    virtual ~CellObserver() = default;
    virtual void didAddProvider(const ProviderBase& provider, const QString& value) = 0;
    virtual void didUpdateProvider(const ProviderBase& provider, const QString& previous,
                                   const QString& next) = 0;
    virtual void didDisposeProvider(const ProviderBase& provider) = 0;
};

}  // namespace quil
