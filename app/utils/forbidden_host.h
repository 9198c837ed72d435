#pragma once

#include <QString>
#include <QStringView>

namespace quil {

// True when a link's host can only lead back to this machine or its link: a loopback,
// link-local, multicast or unspecified address in any spelling that the system resolver, curl
// or the core accept (inet_aton's decimal, octal, hexadecimal and short forms; IPv6 with a zone;
// IPv4-mapped and IPv4-compatible IPv6; full-width digits and dots), or the name "localhost" and
// the names under it. A host that reads as an address but cannot be read whole (a numeric last
// label that is not a valid IPv4 address, a bracketed host that is not IPv6, a '%' outside an
// IPv6 zone, an empty label) is refused too, rather than left for another parser to guess at.
//
// `host` is as `LinkUri` gives it: lower case, without brackets, percent-decoded outside them.
// Names are not resolved: a public name that resolves to a forbidden address passes.
bool isForbiddenHost(QStringView host);

}  // namespace quil
