#pragma once

#include "app/core/time/clock.h"
#include "app/quil/data/mode_configuration_parser.h"
#include "app/quil/domain/vpn_mode.h"

#include <qcoro/qcorotask.h>

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace quil {

// A host's addresses as numeric text, or nullopt to leave the lookup to the system resolver.
using AddressLookup = std::function<QCoro::Task<std::optional<QStringList>>(QString host)>;

// One prepared catalogue entry: "id", "name", "fingerprint", "direct", "origin", "config", in
// that order.
using NativeModeEntry = QList<QPair<QString, QString>>;

// Turns a mode into the configuration text the core starts with. Every link goes through the
// in-process core's parser and the answer's destination, credentials, TLS and transport are
// checked against the link, so a parser that weakened the connection fails the build (a
// FormatException with a short English text) instead of being used. Only the AmneziaWG endpoint
// is written here. Copies are cheap and every build works on its own copy, so a builder may go
// away while its builds run; the parser and the scheduler must outlive them.
class ModeConfigurationBuilder {
public:
    explicit ModeConfigurationBuilder(std::shared_ptr<ModeConfigurationParser> parser,
                                      AddressLookup lookupAddresses = {}, Scheduler* scheduler = nullptr);

    // Throws SubscriptionException when the selected transport cannot be connected or an
    // AmneziaWG host does not resolve to IPv4 within 5 s; FormatException for a changed answer.
    QCoro::Task<QString> prepareNativeModeConfiguration(VpnMode mode) const;
    QCoro::Task<QString> prepareAutomaticConfiguration(VpnMode mode) const;
    // Entries for every mode, in order; the first failure ends the whole call.
    QCoro::Task<std::vector<NativeModeEntry>> prepareNativeModes(std::vector<VpnMode> modes) const;

private:
    struct Leaf;

    static QCoro::Task<QString> build(ModeConfigurationBuilder self, VpnMode mode);
    static QCoro::Task<QString> buildOwned(ModeConfigurationBuilder self, VpnMode mode);
    static QCoro::Task<QString> buildAutomatic(ModeConfigurationBuilder self, VpnMode mode);
    static QCoro::Task<QString> buildPlain(ModeConfigurationBuilder self, VpnMode mode);
    static QCoro::Task<Leaf> ownedLeaf(ModeConfigurationBuilder self, QString link, QString tag);
    static QCoro::Task<QString> firstIpv4Address(ModeConfigurationBuilder self, QString host);
    static QCoro::Task<QStringList> lookup(ModeConfigurationBuilder self, QString host);
    static QCoro::Task<std::vector<NativeModeEntry>> catalogue(ModeConfigurationBuilder self,
                                                               std::vector<VpnMode> modes);

    std::shared_ptr<ModeConfigurationParser> m_parser;
    AddressLookup m_lookupAddresses;
    Scheduler* m_scheduler;
};

}  // namespace quil
