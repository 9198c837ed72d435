/*
 * Expands the remote lines of a content file in place. The file is split into lines, a few workers
 * on the event loop draw line indices from one shared counter, and each outcome is stored under
 * its line's index, so the order survives however the downloads finish. The file is written back
 * only after every worker has ended. An empty optional marks a line without an outcome, while a
 * failed download counts as an outcome with empty text.
 */
#include "app/features/profile/data/remote_line_expander.h"

#include "app/core/async/shared_future.h"
#include "app/core/error/app_error.h"
#include "app/core/http/download_http_client.h"
#include "app/core/utils/validators.h"
#include "app/features/profile/data/profile_text_file.h"

#include <QFile>

#include <optional>
#include <vector>

namespace quil {

namespace {

// The match is case-sensitive and made on the untrimmed line, so a line with leading spaces or an
// upper-case scheme is treated as plain text.
bool isRemoteLine(const QString& line) {
    return line.startsWith(QLatin1String("http://")) || line.startsWith(QLatin1String("https://"));
}

}  // namespace

// Shared by the workers of one expansion: they take indices from `next` and fill `results`. All
// of them run on the event loop, so no locking is needed.
struct RemoteLineExpander::Run {
    std::shared_ptr<DownloadHttpClient> client;
    std::function<bool()> useXrayCoreWhenPossible;
    CancellationToken cancel;
    QString path;
    QStringList lines;
    std::vector<std::optional<QString>> results;
    qsizetype next = 0;
};

RemoteLineExpander::RemoteLineExpander(std::shared_ptr<DownloadHttpClient> client,
                                       std::function<bool()> useXrayCoreWhenPossible)
    : m_client(std::move(client)), m_useXrayCoreWhenPossible(std::move(useXrayCoreWhenPossible)) {}

std::optional<QString> RemoteLineExpander::userAgent() const {
    return agentFor(*m_client, m_useXrayCoreWhenPossible());
}

std::optional<QString> RemoteLineExpander::agentFor(const DownloadHttpClient& client,
                                                    bool useXrayCoreWhenPossible) {
    if (!useXrayCoreWhenPossible) {
        return std::nullopt;
    }
    QString agent = client.userAgent();
    return agent.replace(QStringLiteral("NimbrelNext"), QStringLiteral("NimbrelNextX"));
}

QCoro::Task<void> RemoteLineExpander::expand(CancellationToken cancel, QString path) const {
    auto run = std::make_shared<Run>();
    run->client = m_client;
    run->useXrayCoreWhenPossible = m_useXrayCoreWhenPossible;
    run->cancel = std::move(cancel);
    run->path = path;
    // Splitting keeps empty parts: "a\nb\n" gives three lines, the last one empty, and joining
    // them later restores the final newline. An empty file gives one empty line.
    run->lines = readTextFile(path).split(u'\n');
    run->results.resize(run->lines.size());

    std::vector<SharedFuture<void>> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.push_back(SharedFuture<void>::fromTask(worker(run)));
    }
    // Waits for every worker before `results` is read, since any of them may still be filling its
    // slot.
    for (const auto& each : workers) {
        co_await each;
    }

    bool anyPresent = false;
    QStringList expanded;
    for (const auto& result : run->results) {
        anyPresent = anyPresent || result.has_value();
        expanded.append(result.value_or(QString()));
    }
    // If cancellation came before any line had an outcome, the file keeps its old content. One
    // outcome is enough to rewrite it, with the unfinished lines left empty.
    if (anyPresent) {
        writeTextFile(path, expanded.join(u'\n'));
    }
}

QCoro::Task<void> RemoteLineExpander::worker(std::shared_ptr<Run> run) {
    while (true) {
        // Taking the index and advancing the counter happen without a suspension between them, so
        // no two workers get the same line.
        const qsizetype i = run->next++;
        if (i >= run->lines.size()) {
            co_return;
        }
        // The reference stays valid across the await: this frame holds `run`, and `lines` is not
        // changed once the workers have started.
        const QString& line = run->lines[i];
        if (!isRemoteLine(line)) {
            run->results[i] = trimUnicode(line);
            continue;
        }
        const QString target = run->path + u'.' + QString::number(i);
        bool cancelled = false;
        std::optional<QString> body;
        try {
            co_await run->client->download(
                line, target, run->cancel,
                agentFor(*run->client, run->useXrayCoreWhenPossible()));
            body = trimUnicode(readTextFile(target));
        } catch (const CancelledException&) {
            cancelled = true;
        } catch (...) {
            // One unreachable address must not stop the others, so its line becomes empty and the
            // worker goes on.
            body = QString();
        }
        // Runs after success, failure and cancellation alike, so no partial download stays beside
        // the content file.
        QFile::remove(target);
        // The token is checked as well as the exception, because cancellation may arrive while a
        // download still completes or fails in another way. The body is then dropped and the slot
        // stays without an outcome.
        if (cancelled || run->cancel.isCancelled()) {
            co_return;
        }
        run->results[i] = body;
    }
}

}  // namespace quil
