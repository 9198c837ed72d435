#pragma once

#include "app/core/async/stream.h"
#include "app/core/db/app_proxy_entries_table.h"
#include "app/core/db/db_migrator.h"
#include "app/core/db/db_worker.h"
#include "app/core/db/profile_entries_table.h"

#include <QSet>
#include <QString>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Transaction.h>

#include <memory>
#include <optional>
#include <type_traits>

namespace quil {

// The app's one SQLite database, `db.sqlite` in the database folder. SQLite runs on a worker
// thread of its own; the app's code hands it jobs from the event loop and awaits the results
// there. The file is opened (and created or upgraded) on the first job and stays open until the
// object goes. Jobs get the raw connection: they must bind every value as a parameter and must
// not touch app state, since they run on the worker.
class Db {
public:
    static constexpr const char* kFileName = "db.sqlite";

    struct Options {
        // The database folder; made with its parents when the file is opened.
        QString directory;
        // SQLite's folder for temporary files, set once per process; empty leaves SQLite's own.
        QString tempDir;
        DbMigrator::StatementHook migrationHook;
    };

    explicit Db(Options options);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    int schemaVersion() const { return DbMigrator::kSchemaVersion; }
    const ProfileEntriesTable& profileEntries() const { return m_profileEntries; }
    const AppProxyEntriesTable& appProxyEntries() const { return m_appProxyEntries; }

    // Runs `job(SQLite::Database&)` on the worker.
    template <typename F, typename R = std::invoke_result_t<F&, SQLite::Database&>>
    SharedFuture<R> run(F job) {
        return m_worker->submit(std::move(job));
    }

    // Runs `job` inside one transaction: all of its writes land, or none.
    template <typename F, typename R = std::invoke_result_t<F&, SQLite::Database&>>
    SharedFuture<R> transaction(F job) {
        return m_worker->submit([job = std::move(job)](SQLite::Database& db) mutable -> R {
            SQLite::Transaction scope(db, SQLite::TransactionBehavior::IMMEDIATE);
            if constexpr (std::is_void_v<R>) {
                job(db);
                scope.commit();
            } else {
                R result = job(db);
                scope.commit();
                return result;
            }
        });
    }

    // The names of the tables each finished job changed, on the event loop.
    Stream<QSet<QString>> tableUpdates() const { return m_updates.stream(); }

    // Runs `query` now and again after every job that changes one of `tables`, delivering each
    // result (or its error) in order. A change during a run asks for one more run after it.
    template <typename F, typename R = std::invoke_result_t<F&, SQLite::Database&>>
    Stream<R> watch(QSet<QString> tables, F query) {
        std::weak_ptr<DbWorker> weakWorker = m_worker;
        auto updates = tableUpdates();
        return Stream<R>(
            [weakWorker, updates, tables, query](SinkPtr<R> sink) -> typename Stream<R>::Canceller {
                struct State {
                    bool running = false;
                    bool again = false;
                    bool cancelled = false;
                    std::function<void()> refresh;
                    Subscription updates;
                };
                auto state = std::make_shared<State>();
                std::weak_ptr<State> weak = state;
                state->refresh = [weak, weakWorker, sink, query]() {
                    auto state = weak.lock();
                    if (!state || state->cancelled) {
                        return;
                    }
                    if (state->running) {
                        state->again = true;
                        return;
                    }
                    auto worker = weakWorker.lock();
                    if (!worker) {
                        return;
                    }
                    state->running = true;
                    auto result = worker->submit(query);
                    result.then([weak, sink, result]() {
                        auto state = weak.lock();
                        if (!state || state->cancelled) {
                            return;
                        }
                        state->running = false;
                        std::optional<R> value;
                        ErrorPtr error;
                        try {
                            value.emplace(result.result());
                        } catch (...) {
                            error = ErrorPtr::current();
                        }
                        if (value) {
                            sink->add(*value);
                        } else {
                            sink->addError(error);
                        }
                        if (std::exchange(state->again, false)) {
                            state->refresh();
                        }
                    });
                };
                state->updates = updates.listen([weak, tables](const QSet<QString>& changed) {
                    auto state = weak.lock();
                    if (state && changed.intersects(tables)) {
                        state->refresh();
                    }
                });
                state->refresh();
                return [state]() {
                    state->cancelled = true;
                    state->updates.cancel();
                };
            });
    }

private:
    std::unique_ptr<SQLite::Database> open() const;

    Options m_options;
    ProfileEntriesTable m_profileEntries;
    AppProxyEntriesTable m_appProxyEntries;
    StreamController<QSet<QString>> m_updates;
    std::shared_ptr<DbWorker> m_worker;
};

}  // namespace quil
