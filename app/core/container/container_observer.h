#pragma once

#include "app/core/container/cell_observer.h"

namespace quil {

// Writes each cell event as one debug record on the logger "ContainerObserver", so it shows in the
// app's line format while the threshold lets debug records through (start-up) and not at all
// afterwards. Values appear in their text forms, which redact grants, tokens and keys; the
// printers keep a value that spans lines on its entry's one line.
class ContainerObserver final : public CellObserver {
public:
    void didAddProvider(const ProviderBase& provider, const QString& value) override;
    void didUpdateProvider(const ProviderBase& provider, const QString& previous,
                           const QString& next) override;
    void didDisposeProvider(const ProviderBase& provider) override;

    // The lines as written, for tests and for any other channel.
    static QString addLine(const ProviderBase& provider, const QString& value);
    static QString updateLine(const ProviderBase& provider, const QString& previous,
                              const QString& next);
    static QString disposeLine(const ProviderBase& provider);
};

}  // namespace quil
