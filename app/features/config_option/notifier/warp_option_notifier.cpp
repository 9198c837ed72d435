/*
 * Reports whether a WARP account is stored and generates two accounts on request. genWarps joins
 * or starts the shared run, generate takes the accounts one after the other and publishes the
 * state, and generateAccount asks the core for one account and writes the result to its cells.
 * Since the cell can be dropped at a suspension, attachment is checked again after an await before
 * the state is set.
 */
#include "app/features/config_option/notifier/warp_option_notifier.h"

#include "app/core/container/container.h"
#include "app/core/logging/logger.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/features/config_option/data/config_options.h"
#include "app/features/config_option/model/config_option_failure.h"
#include "app/nimbrelcore/nimbrel_core_service_provider.h"

namespace quil {

namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("WarpOptionNotifier"));
    return instance;
}

AsyncValue<QString> missingWarp() {
    return AsyncValue<QString>::error(ErrorPtr::make(ConfigOptionFailure::missingWarp()));
}

}  // namespace

// The four registry cells of one WARP account.
struct WarpOptionNotifier::AccountCells {
    const ConfigOptions::TextCell& licenseKey;
    const ConfigOptions::TextCell& accountId;
    const ConfigOptions::TextCell& accessToken;
    const ConfigOptions::TextCell& wireguardConfig;
};

AsyncValue<QString> WarpOptionNotifier::build(CellRef ref) {
    try {
        const auto store = requireLoadedPreferences(ref);
        // Present keys count even when empty: an account generated earlier may hold empty texts.
        if (store->contains(QStringLiteral("warp-account-id")) &&
            store->contains(QStringLiteral("warp-access-token"))) {
            // The generation log is not read back from the store, so a stored account is shown as
            // ready with an empty text.
            return AsyncValue<QString>::data(QString());
        }
    } catch (...) {
        const ErrorPtr error = ErrorPtr::current();
        logger().warning(QStringLiteral("error reading warp configuration"), error, error->trace());
    }
    // Reached when either key is absent and also when reading failed, so a store error appears as
    // a missing account and shows only in the log.
    return missingWarp();
}

QCoro::Task<void> WarpOptionNotifier::genWarps() {
    auto self = shared_from_this();
    // The lambda owns a reference to the notifier, so the run cannot outlive the object it works
    // on.
    std::function<QCoro::Task<Unit>()> start = [self]() { return self->generate(); };
    const SharedFuture<Unit> run = m_generation.join(std::move(start));
    co_await run;
}

QCoro::Task<Unit> WarpOptionNotifier::generate() {
    auto self = shared_from_this();
    // Nobody need watch the cell while it generates; the accounts must still be stored whole.
    const KeepAliveLink hold = ref().keepAlive();
    setState(AsyncValue<QString>::loading());

    const AccountCells first{ConfigOptions::warpLicenseKey, ConfigOptions::warpAccountId,
                             ConfigOptions::warpAccessToken, ConfigOptions::warpWireguardConfig};
    const AccountCells second{ConfigOptions::warp2LicenseKey, ConfigOptions::warp2AccountId,
                              ConfigOptions::warp2AccessToken, ConfigOptions::warp2WireguardConfig};

    const Outcome firstOutcome = co_await generateAccount(first);
    // This state is provisional: the first account's log or error is visible while the second
    // account is still being generated, so ready here does not mean that the run has ended.
    setIfAttached(firstOutcome ? AsyncValue<QString>::data(*firstOutcome)
                               : AsyncValue<QString>::error(firstOutcome.error()));
    // The second account is attempted even when the first failed.
    const Outcome secondOutcome = co_await generateAccount(second);

    // One failure is enough to end as missing, replacing even a ready state set above. If the
    // first succeeds and the second fails, the state goes from loading to ready to missing, yet
    // the values already written for the first account are not rolled back.
    if (!firstOutcome || !secondOutcome) {
        setIfAttached(missingWarp());
        co_return unit;
    }
    logger().info(QStringLiteral("generated warp log : ") + *firstOutcome);
    logger().info(QStringLiteral("generated warp2 log : ") + *secondOutcome);
    setIfAttached(AsyncValue<QString>::data(*firstOutcome));
    co_return unit;
}

// The account is taken by value so that the coroutine keeps its own copy of the references across
// suspensions; the registry cells they name are static.
QCoro::Task<WarpOptionNotifier::Outcome> WarpOptionNotifier::generateAccount(AccountCells own) {
    auto self = shared_from_this();
    if (!isAttached()) {
        co_return Failed(ErrorPtr::make(StateError(QStringLiteral("WARP generation was dropped"))));
    }
    Container& container = ref().container();
    const auto core = container.read(nimbrelCoreServiceProvider);
    // Stays null unless the core call throws; the failure is then returned as a value, which lets
    // the caller go on to the other account.
    ErrorPtr error;
    WarpConfigResult generated;
    try {
        // The current cell values go in with the request, so a repeated generation passes the id
        // and token stored by the previous one.
        generated = co_await core->generateWarpConfig(container.read(own.licenseKey),
                                                      container.read(own.accountId),
                                                      container.read(own.accessToken));
    } catch (...) {
        error = ErrorPtr::current();
    }
    if (error) {
        co_return Failed(error);
    }
    // The cell may have been dropped while the core worked; the result is then discarded before
    // anything is written.
    if (!isAttached()) {
        co_return Failed(ErrorPtr::make(StateError(QStringLiteral("WARP generation was dropped"))));
    }
    // A failed write is logged by its cell and not reported further.
    co_await container.notifier(own.accountId)->update(generated.accountId);
    // Attachment is not checked between the writes, so a drop partway does not by itself leave a
    // new id beside an old token.
    co_await container.notifier(own.accessToken)->update(generated.accessToken);
    co_await container.notifier(own.wireguardConfig)->update(generated.wireguardConfig);
    co_return generated.log;
}

void WarpOptionNotifier::setIfAttached(AsyncValue<QString> next) {
    if (isAttached()) {
        setState(std::move(next));
    }
}

}  // namespace quil
