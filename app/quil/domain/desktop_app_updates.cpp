/*
 * Turns the updater's phases, transfer stages and failure codes into their wire names and back,
 * and picks the user's sentence for a failure. Each enum has a table whose slots follow the enum's
 * values, so naming a value is an index and reading a name is a search that returns the slot
 * number as the enum. Nothing here keeps state, and a name that matches no slot gives none rather
 * than a default.
 */
#include "app/quil/domain/desktop_app_updates.h"

#include <array>
#include <utility>

namespace quil {
namespace {

// The position is the meaning: "ready" in slot 4 is DesktopUpdatePhase::ready. A new enumerator
// needs its name at the same place here, or the later names shift.
constexpr std::array kPhaseNames{"idle", "available", "downloading", "preparing", "ready", "installing", "error"};
constexpr std::array kStageNames{"checking", "downloading", "verifying", "retrying"};
constexpr std::array kFailureNames{"offline",     "timeout",     "tls",  "http",   "integrity",
                                   "storage",     "interrupted", "unavailable", "network"};

// Compares exactly, case included, so "Ready" or an empty name finds nothing. The cast holds as
// long as the table has no more names than the enum has values.
template <typename Enum, std::size_t N>
std::optional<Enum> named(const std::array<const char*, N>& names, const QString& name) {
    for (std::size_t index = 0; index < N; ++index) {
        if (name == QLatin1String(names[index])) {
            return static_cast<Enum>(index);
        }
    }
    return std::nullopt;
}

}  // namespace

// The value is used as the index without a range test, so it must be one of the declared
// enumerators.
QString nameOf(DesktopUpdatePhase phase) {
    return QString::fromLatin1(kPhaseNames[std::to_underlying(phase)]);
}

QString nameOf(UpdateTransferStage stage) {
    return QString::fromLatin1(kStageNames[std::to_underlying(stage)]);
}

QString nameOf(UpdateFailureCode code) {
    return QString::fromLatin1(kFailureNames[std::to_underlying(code)]);
}

std::optional<DesktopUpdatePhase> updatePhaseNamed(const QString& name) {
    return named<DesktopUpdatePhase>(kPhaseNames, name);
}

std::optional<UpdateTransferStage> transferStageNamed(const QString& name) {
    return named<UpdateTransferStage>(kStageNames, name);
}

std::optional<UpdateFailureCode> failureCodeNamed(const QString& name) {
    return named<UpdateFailureCode>(kFailureNames, name);
}

QString updateFailureMessage(std::optional<UpdateFailureCode> code) {
    if (!code) {
        return QStringLiteral("Обновление не удалось скачать. Повторите загрузку.");
    }
    // There is no default case, so a compiler can warn when a new code has no sentence; the return
    // after the switch serves a value outside the enum.
    switch (*code) {
    case UpdateFailureCode::offline:
        return QStringLiteral("Нет подключения к интернету. Подключитесь и повторите загрузку.");
    case UpdateFailureCode::timeout:
        return QStringLiteral("Передача остановилась. Повторите загрузку.");
    case UpdateFailureCode::tls:
        return QStringLiteral("Не удалось проверить защищённое соединение с сервером обновлений. Повторите позже.");
    case UpdateFailureCode::http:
        return QStringLiteral("Сервер обновлений временно недоступен. Повторите загрузку позже.");
    case UpdateFailureCode::integrity:
        return QStringLiteral("Файл обновления не прошёл проверку. Скачайте его ещё раз.");
    case UpdateFailureCode::storage:
        return QStringLiteral("Не удалось сохранить обновление. Проверьте свободное место и повторите загрузку.");
    case UpdateFailureCode::interrupted:
    case UpdateFailureCode::network:
        return QStringLiteral("Соединение прервалось. Повторите загрузку.");
    case UpdateFailureCode::unavailable:
        return QStringLiteral("Обновление не удалось скачать. Повторите загрузку.");
    }
    return QStringLiteral("Обновление не удалось скачать. Повторите загрузку.");
}

}  // namespace quil
