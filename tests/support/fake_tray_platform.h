/*
 * Takes the app's tray calls and records them in public fields that tests read. Icon, tooltip and
 * menu calls first check their fail flag and throw before recording, so a refused step leaves the
 * earlier state. The press and choose methods go the other way and call the registered listeners
 * in the order they were added.
 */
#pragma once

#include "app/core/error/app_error.h"
#include "app/features/tray/tray_platform.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace quil::test {

// A tray that records what the app shows in it, fails a step when told to, and lets a test press
// the icon and choose entries as the user would.
class FakeTrayPlatform final : public TrayPlatform {
public:
    QCoro::Task<void> setIcon(QString path) override {
        failIf(failIcon);
        icon = path;
        co_return;
    }
    QCoro::Task<void> setToolTip(QString text) override {
        failIf(failToolTip);
        toolTips.push_back(text);
        co_return;
    }
    QCoro::Task<void> setContextMenu(TrayMenu menu) override {
        failIf(failMenu);
        menus.push_back(std::move(menu));
        co_return;
    }
    QCoro::Task<void> popUpContextMenu() override {
        ++popUps;
        co_return;
    }
    QCoro::Task<void> destroy() override {
        ++destroys;
        icon.reset();
        co_return;
    }
    void addListener(TrayListener* listener) override { listeners.push_back(listener); }
    void removeListener(TrayListener* listener) override { std::erase(listeners, listener); }

    // The user's actions.
    void pressPrimary() {
        // Loops over a copy, because a listener may add or remove listeners while it is called,
        // which would invalidate iterators into `listeners`.
        for (auto* listener : copy()) {
            listener->onTrayIconMouseDown();
        }
    }
    void pressSecondary() {
        for (auto* listener : copy()) {
            listener->onTrayIconRightMouseDown();
        }
    }
    void choose(int id) {
        for (auto* listener : copy()) {
            listener->onTrayMenuItemClick(id);
        }
    }

    // Needs at least one recorded menu, since `back` on an empty vector is undefined.
    const TrayMenu& lastMenu() const { return menus.back(); }

    bool failIcon = false;
    bool failToolTip = false;
    bool failMenu = false;

    std::optional<QString> icon;
    std::vector<QString> toolTips;
    std::vector<TrayMenu> menus;
    int popUps = 0;
    int destroys = 0;
    std::vector<TrayListener*> listeners;

private:
    // Called from coroutines, so the app meets the error when it awaits the task.
    static void failIf(bool fail) {
        if (fail) {
            throw StateError(QStringLiteral("the tray refused on purpose"));
        }
    }
    std::vector<TrayListener*> copy() const { return listeners; }
};

}  // namespace quil::test
