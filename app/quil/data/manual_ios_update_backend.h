#pragma once

#include "app/core/app_info/app_info_entity.h"

#include <qcoro/qcorotask.h>

#include <QString>

#include <cstdint>
#include <functional>

namespace quil {

// The installed app as the update check compares it: its build number and version text.
struct InstalledApp {
    std::int64_t code = 0;
    QString version;

    friend bool operator==(const InstalledApp&, const InstalledApp&) = default;
};

// The part of the update backend that knows the installed app: it reads the installed app's
// identity (the version and build number the build stamped in) each time it is asked, and
// refuses once disposed. Owned by the update checker.
class ManualIosUpdateBackend {
public:
    // Gives the installed app's identity; the app's cell of it in the running app.
    using AppInfoReader = std::function<QCoro::Task<AppInfoEntity>()>;

    static constexpr qsizetype kMostVersionLength = 40;

    explicit ManualIosUpdateBackend(AppInfoReader readAppInfo);
    virtual ~ManualIosUpdateBackend() = default;
    ManualIosUpdateBackend(const ManualIosUpdateBackend&) = delete;
    ManualIosUpdateBackend& operator=(const ManualIosUpdateBackend&) = delete;

    // Throws StateError "Update backend is disposed" after `dispose`, FormatException "Invalid
    // installed version" when the build number is not a whole number of at least 0 (ASCII
    // digits) or the version text is empty or longer than 40 characters; the reader's own
    // failure passes through.
    QCoro::Task<InstalledApp> installed() const;

    virtual void dispose() { m_disposed = true; }
    bool isDisposed() const { return m_disposed; }

private:
    AppInfoReader m_readAppInfo;
    bool m_disposed = false;
};

}  // namespace quil
