#pragma once

#include "app/core/async/cancellation.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quil {

class DownloadHttpClient;

// Replaces each remote line (one that starts with "http://" or "https://") of a profile's content
// file by the trimmed body it points to, fetching at most four at a time through the download
// client; every other line is trimmed. A line whose download fails becomes empty.
class RemoteLineExpander {
public:
    static constexpr int kWorkers = 4;

    // `useXrayCoreWhenPossible` is read for every download, so a changed option applies at once.
    RemoteLineExpander(std::shared_ptr<DownloadHttpClient> client,
                       std::function<bool()> useXrayCoreWhenPossible);

    // Rewrites the file at `path` in place, lines in their order. Raises FileSystemException when
    // the file cannot be read or written. A cancelled download leaves its line (and the lines no
    // worker reached) empty.
    QCoro::Task<void> expand(CancellationToken cancel, QString path) const;

    // The agent of a remote-line download: the client's own with "NimbrelNext" made
    // "NimbrelNextX" when the Xray core is preferred, else none (the client's default applies).
    std::optional<QString> userAgent() const;

private:
    struct Run;
    static std::optional<QString> agentFor(const DownloadHttpClient& client,
                                           bool useXrayCoreWhenPossible);
    static QCoro::Task<void> worker(std::shared_ptr<Run> run);

    std::shared_ptr<DownloadHttpClient> m_client;
    std::function<bool()> m_useXrayCoreWhenPossible;
};

}  // namespace quil
