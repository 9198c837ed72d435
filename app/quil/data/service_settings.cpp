/*
 * Turns environment variables into a settings record, refusing malformed values, and keeps the
 * installed record for the process. Reading changes nothing by itself: current() gives the new
 * values only once install() has run, and install() splits the record, sending the service origin
 * to ServiceOrigin and the rest to a static held here. The variables are checked in turn and the
 * first bad one ends the read with its message. The remaining methods build HTTP clients and URLs
 * from a record.
 */
#include "app/quil/data/service_settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QFile>
#include <QRegularExpression>
#include <QUrl>

#include <memory>

namespace quil {

namespace {

struct Origin {
    QString host;
    int port = 0;
};

// Names and IPv4 addresses, lower case; an IPv6 literal would need brackets everywhere the host
// is written into a link or URL.
bool isPlainHost(const QString& host) {
    // Each label has 1 to 63 characters and neither starts nor ends with a hyphen: one character,
    // then up to 61 more and a last one. The pattern ends in \z because $ would also accept a
    // trailing line break.
    static const QRegularExpression pattern(
        QStringLiteral("^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)*\\z"));
    return host.size() <= 253 && pattern.match(host).hasMatch();
}

std::expected<Origin, QString> parseOrigin(const char* variable, const QString& text) {
    const auto fail = [variable](const QString& why) {
        return std::unexpected(QString::fromLatin1(variable) + QStringLiteral(" must be https://host:port: ") + why);
    };
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("https")) {
        return fail(QStringLiteral("not an https URL"));
    }
    if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        (!url.path().isEmpty() && url.path() != QStringLiteral("/"))) {
        return fail(QStringLiteral("only a host and a port may be given"));
    }
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    if (!isPlainHost(host)) {
        return fail(QStringLiteral("the host must be a name or an IPv4 address"));
    }
    // QUrl gives -1 when no port is written, so a URL that relies on the default 443 fails here
    // and has to spell it out.
    if (url.port() < 1) {
        return fail(QStringLiteral("the port is required"));
    }
    return Origin{host, url.port()};
}

// The PEM text when it holds at least one certificate and every certificate in it is an
// authority; an error text otherwise.
std::expected<QByteArray, QString> readAuthority(const QString& path) {
    const QString variable = QString::fromLatin1(ServiceSettings::kCaVariable);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::unexpected(variable + QStringLiteral(": cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    if (file.size() > ServiceSettings::kMostCaBytes) {
        return std::unexpected(variable + QStringLiteral(": ") + path + QStringLiteral(" is too large for a PEM file"));
    }
    // Asks for one byte more than the limit, 1048577 in all, so a file that grew after the size
    // check is still caught below.
    const QByteArray pem = file.read(ServiceSettings::kMostCaBytes + 1);
    if (file.error() != QFileDevice::NoError || pem.size() > ServiceSettings::kMostCaBytes) {
        return std::unexpected(variable + QStringLiteral(": cannot read ") + path + QStringLiteral(": ") + file.errorString());
    }
    // The BIO reads straight from pem's memory, so pem must stay unchanged until the loop ends.
    // The size limit above keeps the cast to int in range.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())), &BIO_free);
    int authorities = 0;
    bool other = false;
    while (bio) {
        std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
        if (!cert) {
            break;
        }
        // X509_check_ca gives 0 for a certificate that is no authority, so one server certificate
        // among several authorities refuses the whole file.
        if (X509_check_ca(cert.get()) >= 1) {
            ++authorities;
        } else {
            other = true;
        }
    }
    // Running out of certificates leaves an error in OpenSSL's queue, which a later TLS call on
    // this thread could take for its own.
    ERR_clear_error();
    if (authorities == 0 || other) {
        return std::unexpected(variable + QStringLiteral(": ") + path +
                               QStringLiteral(" must hold PEM certificates of certificate authorities"));
    }
    return pem;
}

struct Installed {
    QByteArray caPem;
    std::optional<OutsideOrigin> outsideOrigin;
    std::optional<OutsideOrigin> routingOrigin;
};

// Built on first use. No lock guards it, so install() must finish before other threads read it.
Installed& installed() {
    static Installed record;
    return record;
}

}  // namespace

std::expected<ServiceSettings, QString> ServiceSettings::read(const Environment& environment) {
    const auto value = [&environment](const char* name) {
        auto text = environment(name);
        return text && !text->isEmpty() ? text : std::nullopt;
    };
    ServiceSettings settings;
    if (const auto text = value(kOriginVariable)) {
        auto origin = parseOrigin(kOriginVariable, *text);
        if (!origin) {
            return std::unexpected(origin.error());
        }
        settings.origin = ServiceOrigin{origin->host, origin->port};
    }
    if (const auto text = value(kOutsideVariable)) {
        auto origin = parseOrigin(kOutsideVariable, *text);
        if (!origin) {
            return std::unexpected(origin.error());
        }
        settings.outsideOrigin = OutsideOrigin{origin->host, origin->port};
    }
    if (const auto text = value(kRoutingVariable)) {
        auto origin = parseOrigin(kRoutingVariable, *text);
        if (!origin) {
            return std::unexpected(origin.error());
        }
        settings.routingOrigin = OutsideOrigin{origin->host, origin->port};
    }
    if (const auto path = value(kCaVariable)) {
        auto pem = readAuthority(*path);
        if (!pem) {
            return std::unexpected(pem.error());
        }
        settings.caPem = *pem;
    }
    return settings;
}

ServiceSettings::Environment ServiceSettings::processEnvironment() {
    return [](const char* name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name)) {
            return std::nullopt;
        }
        return qEnvironmentVariable(name);
    };
}

ServiceSettings ServiceSettings::current() {
    const auto& record = installed();
    return ServiceSettings{ServiceOrigin::current(), record.caPem, record.outsideOrigin, record.routingOrigin};
}

void ServiceSettings::install(ServiceSettings settings) {
    ServiceOrigin::setCurrent(std::move(settings.origin));
    installed() = Installed{std::move(settings.caPem), std::move(settings.outsideOrigin),
                            std::move(settings.routingOrigin)};
}

HttpClientFactory ServiceSettings::clients() const {
    return HttpClientFactory(HttpClientOptions{.extraCaPem = caPem});
}

QString ServiceSettings::outsideUrl(const QString& publicUrl) const {
    if (!outsideOrigin) {
        // Returned as given, without a pass through QUrl that could change its encoding.
        return publicUrl;
    }
    // With the outside origin proxy.test and port 8443, a URL with scheme http, host cdn.test,
    // path /trace and query a=1 keeps its path and query but gets https, proxy.test and 8443.
    QUrl url(publicUrl);
    url.setScheme(QStringLiteral("https"));
    url.setUserInfo({});
    url.setHost(outsideOrigin->host);
    url.setPort(outsideOrigin->port);
    return url.toString(QUrl::FullyEncoded);
}

QString ServiceSettings::routingUrl(const QString& path) const {
    // Falls back to this record's own origin, not the installed one, so a record that is not
    // installed yet still gives its own URLs.
    const ServiceOrigin routing = routingOrigin ? ServiceOrigin{routingOrigin->host, routingOrigin->port} : origin;
    return routing.httpsOrigin() + path;
}

}  // namespace quil
