#pragma once

#include "app/core/async/stream.h"
#include "app/quil/ui/update/quil_update_page.h"

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace quil {

class AppLifecycle;
class DesktopAppUpdates;

// Whether the user may leave the update page: the home opens it when an update is offered; the
// required-update gate shows it, with no way back, while the installed build is unsupported.
enum class UpdatePageUse { optional, required };

// The update page bound to the app's updates: it follows the updater, decides what its view
// shows and what the buttons do, and installs by itself a download the user started once it is
// ready, but only while the app stays in front with this page on top. That wish ends when the
// app leaves the front, the user opens the notes or cancels, the updater falls back to idle or
// fails, and when the page closes. Listens to the updates and the lifecycle from its making to
// its end; both must outlive nothing here (they are held).
class DesktopUpdatePage final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kRouteName = "/update";
    static constexpr auto kStartFailed = "Не удалось начать обновление. Повторите попытку.";
    static constexpr auto kCancelFailed = "Не удалось отменить загрузку. Повторите попытку.";

    DesktopUpdatePage(std::shared_ptr<DesktopAppUpdates> updates, UpdatePageUse use,
                      std::shared_ptr<AppLifecycle> lifecycle, QWidget* parent = nullptr);
    ~DesktopUpdatePage() override;

    QuilUpdatePage* view() const { return m_view; }
    UpdatePageUse use() const { return m_use; }

private:
    // The main button in available, ready or error.
    void act();
    static QCoro::Task<void> perform(QPointer<DesktopUpdatePage> self, std::shared_ptr<DesktopAppUpdates> updates);
    void cancel();
    static QCoro::Task<void> cancelDownload(QPointer<DesktopUpdatePage> self,
                                            std::shared_ptr<DesktopAppUpdates> updates);
    void changed();
    // Drops the wish to install by itself, and an install already waiting for the next paint.
    void forgetInstallWish();
    void rebuild();
    QuilUpdatePageInputs inputs();

    std::shared_ptr<DesktopAppUpdates> m_updates;
    UpdatePageUse m_use;
    std::shared_ptr<AppLifecycle> m_lifecycle;
    QuilUpdatePage* m_view;
    bool m_busy = false;
    bool m_installWhenReady = false;
    // Raised by forgetInstallWish; an install waiting for the paint goes ahead only if unchanged.
    std::uint64_t m_wishGeneration = 0;
    std::optional<QString> m_localError;
    Subscription m_updatesListening;
    Subscription m_lifecycleListening;
};

}  // namespace quil
