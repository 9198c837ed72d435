#pragma once

#include "app/core/container/notifier_provider.h"

#include <qcoro/qcorotask.h>

#include <memory>

namespace quil {

// The user's consent to the WARP terms, from the plain preference "warp-consent-given" (false
// when absent). Lives only while watched; its state is read from the store again when remade.
class WarpLicenseNotifier : public Notifier<bool>,
                            public std::enable_shared_from_this<WarpLicenseNotifier> {
public:
    static inline const QString kConsentKey = QStringLiteral("warp-consent-given");

    bool build(CellRef ref) override;

    // Stores the consent, generates the WARP accounts (whatever their outcome) and then holds
    // true.
    QCoro::Task<void> agree();
};

inline const NotifierProvider<WarpLicenseNotifier> warpLicenseNotifierProvider{
    "warpLicenseNotifierProvider", CellLifetime::autoDispose};

}  // namespace quil
