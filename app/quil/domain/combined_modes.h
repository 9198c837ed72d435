#pragma once

#include "app/quil/data/external_subscription.h"
#include "app/quil/data/subscription_snapshot.h"
#include "app/quil/domain/vpn_mode.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

namespace quil {

// The most modes the pickers, the tray and the native configurations are sized for.
inline constexpr std::size_t kMaxCombinedModes = 544;
inline const QString kTooManyModes = QStringLiteral("Слишком много серверов. Предыдущий список сохранён.");

// What two links to the same server share: the link without its fragment, its query parameters
// in ascending order of their names. Percent-encoding is compared as written, and parameters of
// one name keep their order. A text that is not a link is its own key, less its fragment.
QString modeConnectionKey(const QString& link);

// The modes the user can pick: the owned snapshot's modes, then the servers of its catalogue and
// of the imported subscription whose links no earlier mode already reaches. The Dynamic mode,
// when it lets the user pick a transport, switches among itself and the owned modes that do too
// (neither Smart nor Dynamic), in the owned order. Throws SubscriptionException `kTooManyModes`
// above `kMaxCombinedModes`.
std::vector<VpnMode> combineModes(const std::optional<SubscriptionSnapshot>& owned,
                                  const std::optional<ExternalSubscriptionSnapshot>& external);

// The selection rule: among the modes that are not technical (all of them when technical modes
// are shown), `keep` when one has it; otherwise the first recommended one of the owned modes (of
// all when none is owned), else the first. None when nothing qualifies. Hidden entries of a
// picker presentation count: only the technical flag excludes.
std::optional<QString> chooseModeId(const std::vector<VpnMode>& modes, const std::optional<QString>& keep,
                                    bool showTechnicalModes);

}  // namespace quil
