/*
 * Runs one proxy request at a time: fetches the link for the current session, opens it and shows
 * the outcome on the card. The coroutine is static and owns copies of the access model and the
 * services plus a QPointer to the tile, so it can finish after the tile is destroyed. The busy
 * flag and the error drive the view: code that changes them calls rebuild(), which also runs on
 * notifications of the access model.
 */
#include "app/quil/ui/settings/telegram_proxy_tile.h"

#include "app/core/async/spawn.h"
#include "app/core/haptic/haptic_feedback.h"
#include "app/core/logging/logger.h"
#include "app/core/utils/url_launcher.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/domain/access_backend.h"
#include "app/quil/domain/access_exception.h"
#include "app/quil/domain/personal_access.h"
#include "app/quil/ui/quil_haptics.h"
#include "app/quil/ui/settings/settings_action_tile.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quil {
namespace {

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("TelegramProxyTile"));
    return instance;
}

// Compares user ids, so another session of the same user still counts. The session is read only
// after holdsSession() has confirmed there is one.
bool holdsUser(const PersonalAccess& access, const QString& userId) {
    return access.holdsSession() && access.session()->userId() == userId;
}

}  // namespace

const QString TelegramProxyTile::kTitle = QStringLiteral("Telegram-прокси");
const QString TelegramProxyTile::kOpenFailed = QStringLiteral("Не удалось открыть Telegram. Попробуйте ещё раз.");
const QString TelegramProxyTile::kUnavailable = QStringLiteral("Прокси временно недоступен. Попробуйте позже.");

TelegramProxyTile::TelegramProxyTile(std::shared_ptr<PersonalAccess> access, QuilSettingsServices services,
                                     QWidget* parent)
    : SettingsCard(parent), m_access(std::move(access)), m_services(std::move(services)) {
    setObjectName(QStringLiteral("telegram-proxy-card"));
    const QuilTheme theme = quilTheme();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_tile = new SettingsActionTile(QStringLiteral("telegram-proxy-open"), kTitle, {},
                                    settingsIcon(SettingsGlyph::send, QColor::fromRgba(colors::kText)), this);
    column->addWidget(m_tile);
    m_errorLabel = black_box::plainLabel({}, theme.bodySmall, QColor::fromRgba(colors::kAccent), this);
    m_errorLabel->setObjectName(QStringLiteral("telegram-proxy-error"));
    m_errorLabel->setContentsMargins(18, 0, 18, 14);
    column->addWidget(m_errorLabel);
    connect(m_tile, &QAbstractButton::clicked, this, [this] { spawn(open()); });
    m_accessChanges = m_access->addListener([this] { rebuild(); });
    // Sets the first state: until this runs the tile has no picture at the right and the empty
    // error label is not hidden.
    rebuild();
}

QCoro::Task<void> TelegramProxyTile::open() {
    return request(this, m_access, m_services);
}

QCoro::Task<void> TelegramProxyTile::request(QPointer<TelegramProxyTile> self, std::shared_ptr<PersonalAccess> access,
                                             QuilSettingsServices services) {
    // A tap during a request or without a session ends here with nothing changed. Nothing suspends
    // between this check and the first co_await, so `self` is used freely until then.
    if (!self || self->m_busy || !access->holdsSession()) {
        co_return;
    }
    // A copy, since the model may drop or replace its session during the wait; its user id is
    // compared again before the link is opened.
    const AccessSession session = *access->session();
    if (services.haptics) {
        static_cast<void>(QuilHaptics(services.haptics).selectionClick());
    }
    self->m_busy = true;
    self->m_error.reset();
    self->rebuild();

    std::optional<QString> failure;
    bool revoked = false;
    try {
        // Made inside the try, so a standard exception from the factory also ends in a message and
        // not in a tile left busy.
        const std::shared_ptr<AccessBackend> backend = services.accessBackend();
        const TelegramProxyLink link = co_await backend->telegramProxy(session);
        // After the wait the tile may be gone or another user signed in, and then the link is not
        // opened. `failure` stays empty in that case and a living tile just returns to idle.
        if (self && holdsUser(*access, session.userId())) {
            bool opened = co_await launch(services.launcher, link.tgUrl());
            if (!self) {
                co_return;
            }
            if (!opened) {
                opened = co_await launch(services.launcher, link.httpsUrl());
                if (!self) {
                    co_return;
                }
            }
            if (!opened) {
                failure = kOpenFailed;
            }
        }
    } catch (const AccessException& error) {
        revoked = error.revoked();
        failure = error.message();
    } catch (const std::exception&) {
        logger().warning(QStringLiteral("the proxy link could not be had"), ErrorPtr::current());
        failure = kUnavailable;
    }
    if (revoked) {
        // C++ allows no co_await in a catch handler, so the flag carries the revoked answer out to
        // here. This step does not depend on the tile, which stays busy until the retirement has
        // finished.
        const SharedFuture<void> retired = access->reportRevoked();
        co_await retired;
    }
    if (self) {
        self->m_error = failure;
        self->m_busy = false;
        self->rebuild();
    }
}

// Turns a standard exception from the launcher into false, so a failure of the first link form
// leads on to the second one.
QCoro::Task<bool> TelegramProxyTile::launch(std::shared_ptr<UrlLauncher> launcher, QString link) {
    try {
        co_return co_await launcher->launch(link);
    } catch (const std::exception&) {
        co_return false;
    }
}

void TelegramProxyTile::rebuild() {
    m_tile->setEnabled(!m_busy && m_access->holdsSession());
    if (m_busy) {
        // A new widget is made on each call; setTrailing() deletes the former one, which is how
        // the spinner goes away.
        m_tile->setTrailing(new ProgressSpinner(m_services.environment, quilTheme().progressIndicator, 20));
    } else {
        m_tile->setTrailing(
            SettingsActionTile::picture(settingsIcon(SettingsGlyph::openInNew, QColor::fromRgba(colors::kSecondaryText), 20), 20));
    }
    m_errorLabel->setText(m_error.value_or(QString()));
    m_errorLabel->setVisible(m_error.has_value());
}

}  // namespace quil
