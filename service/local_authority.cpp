/*
 * Keeps a small certificate authority and a localhost server certificate signed by it in one
 * folder, and makes what is missing. The two pairs are treated differently: a damaged or halved
 * authority is an error, since clients may already trust it, while an unusable or expiring server
 * pair is simply replaced under the same authority. The authority has to be settled first, because
 * checking and signing the server certificate both need it. Files are read and written through
 * private_files, and OpenSSL objects are held by owning pointers.
 */
#include "service/local_authority.h"

#include "service/private_files.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace quil::service {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr long kDay = 86400;
constexpr long kAuthorityDays = 3650;
constexpr long kServerDays = 397;
constexpr long kRenewWithinDays = 30;
constexpr auto kPublic = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                         std::filesystem::perms::group_read | std::filesystem::perms::others_read;
constexpr auto kSecret = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// The pointer leads into the BIO's own memory, so the text is copied out before the caller's BIO
// is freed.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// No cipher and no passphrase are given, so the key is written unencrypted; the file's permissions
// are what protect it.
std::string keyPem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio.get());
}

std::string certificatePem(X509* certificate) {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    return bioText(bio.get());
}

// Gives a null key when the text is no readable PEM, as readCertificate does for a certificate;
// callers must test for it. The BIO reads the string in place, so the string has to live through
// the call.
Key readKey(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

Certificate readCertificate(const std::string& pem) {
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// The context tells OpenSSL whose keys to use: "hash" is worked out from the certificate's own
// public key and "keyid" from the issuer's. The public key must therefore be set before extensions
// are added.
bool addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) {
        return false;
    }
    // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
    const bool added = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

bool setRandomSerial(X509* certificate) {
    BIGNUM* serial = BN_new();
    // 120 bits make at most 15 bytes, within the 20 that X.509 allows for a serial number. Random
    // numbers spare the folder a counter of the serials used.
    const bool ok = serial != nullptr && BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(certificate)) != nullptr;
    BN_free(serial);
    return ok;
}

// A certificate for `key` named `commonName`, signed by `issuer` with `issuerKey` (itself when
// both are null), valid from an hour ago for `days`.
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long days) {
    Certificate certificate(X509_new(), X509_free);
    X509* cert = certificate.get();
    X509_NAME* name = X509_get_subject_name(cert);
    // Version numbers start at 0, so 2 means X.509 version 3, the one that can carry extensions.
    // The chain stops at the first failure. The name belongs to the certificate, so entries added
    // to it change the subject directly, and it must be complete before it is copied as the issuer
    // of a self-signed one.
    bool ok = cert != nullptr && X509_set_version(cert, 2) == 1 && setRandomSerial(cert) &&
              X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert), days * kDay) != nullptr && X509_set_pubkey(cert, key) == 1 &&
              X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>("Quil VPN stand-in service"), -1, -1,
                                         0) == 1 &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1;
    X509* signer = issuer != nullptr ? issuer : cert;
    if (issuer == nullptr) {
        // pathlen:0 lets the authority sign server certificates but no further authorities below
        // it.
        ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert, signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert, signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1") &&
             addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    // X509_sign returns the signature's size, so success is a value above zero.
    ok = ok && X509_sign(cert, issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0;
    return ok ? std::move(certificate) : Certificate(nullptr, X509_free);
}

// True while the server certificate is signed by the CA, names localhost and stays valid for
// the renewal margin.
bool serverCertificateUsable(X509* server, X509* authority, EVP_PKEY* serverKey) {
    // A borrowed pointer into the certificate; it must not be freed.
    EVP_PKEY* authorityKey = X509_get0_pubkey(authority);
    if (authorityKey == nullptr || X509_verify(server, authorityKey) != 1 || X509_check_private_key(server, serverKey) != 1 ||
        X509_check_host(server, "localhost", 0, 0, nullptr) != 1) {
        return false;
    }
    // A certificate made for 397 days is replaced at the first start after day 367. A time that
    // can't be read compares as 0 and counts as unusable too.
    time_t margin = time(nullptr) + kRenewWithinDays * kDay;
    return X509_cmp_time(X509_get0_notAfter(server), &margin) > 0;
}

using Failure = std::unexpected<std::string>;

}  // namespace

std::expected<LocalAuthority, std::string> LocalAuthority::loadOrCreate(const std::filesystem::path& folder) {
    LocalAuthority authority;
    authority.m_caPath = folder / "ca.pem";
    authority.m_certificatePath = folder / "server.pem";
    authority.m_keyPath = folder / "server-key.pem";
    const auto caKeyPath = folder / "ca-key.pem";

    auto storedCa = private_files::read(authority.m_caPath, private_files::Access::shared);
    auto storedCaKey = private_files::read(caKeyPath, private_files::Access::privateOnly);
    // A failed read is not the same as a missing file: the first ends here, the second comes back
    // as an empty optional and leads to a new authority below.
    if (!storedCa || !storedCaKey) {
        return Failure(!storedCa ? storedCa.error() : storedCaKey.error());
    }
    Key caKey(nullptr, EVP_PKEY_free);
    Certificate ca(nullptr, X509_free);
    // With only one half present, making a new pair would overwrite it, so the start is refused
    // and the choice left to the owner.
    if (storedCa->has_value() != storedCaKey->has_value()) {
        return Failure((folder / "ca.pem").string() + ": the authority's certificate and key must be kept together");
    }
    if (storedCa->has_value()) {
        ca = readCertificate(**storedCa);
        caKey = readKey(**storedCaKey);
        // The key must belong to the certificate, or whatever it signed would fail against the
        // ca.pem that clients hold. Nothing is overwritten in this case.
        if (!ca || !caKey || X509_check_private_key(ca.get(), caKey.get()) != 1) {
            return Failure(authority.m_caPath.string() + ": unreadable authority");
        }
    } else {
        caKey = Key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        ca = caKey ? makeCertificate(caKey.get(), "Quil VPN stand-in CA", nullptr, nullptr, kAuthorityDays)
                   : Certificate(nullptr, X509_free);
        if (!ca) {
            return Failure("cannot make the certificate authority");
        }
        // The key first: a certificate without its key would be refused at the next start.
        if (auto written = private_files::write(caKeyPath, keyPem(caKey.get()), kSecret); !written) {
            return Failure(written.error());
        }
        if (auto written = private_files::write(authority.m_caPath, certificatePem(ca.get()), kPublic); !written) {
            return Failure(written.error());
        }
    }
    // Written out from the parsed certificate, so a loaded and a new authority give the same form,
    // without any other text the file may hold.
    authority.m_caPem = certificatePem(ca.get());

    auto storedServer = private_files::read(authority.m_certificatePath, private_files::Access::shared);
    auto storedServerKey = private_files::read(authority.m_keyPath, private_files::Access::privateOnly);
    if (!storedServer || !storedServerKey) {
        return Failure(!storedServer ? storedServer.error() : storedServerKey.error());
    }
    // Half a pair, unreadable text or a certificate from an earlier authority all fall through to
    // a new pair; clients need not notice, as they trust the authority.
    if (storedServer->has_value() && storedServerKey->has_value()) {
        const Certificate server = readCertificate(**storedServer);
        const Key serverKey = readKey(**storedServerKey);
        if (server && serverKey && serverCertificateUsable(server.get(), ca.get(), serverKey.get())) {
            return authority;
        }
    }
    // A renewal takes a fresh key as well, so the old server key is not carried over.
    const Key serverKey(EVP_EC_gen("P-256"), EVP_PKEY_free);
    const Certificate server = serverKey ? makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), kServerDays)
                                         : Certificate(nullptr, X509_free);
    if (!server) {
        return Failure("cannot make the server certificate");
    }
    // If the start breaks off between these two writes, the new key lies beside the old
    // certificate. The next start sees that they don't match and makes the pair again.
    if (auto written = private_files::write(authority.m_keyPath, keyPem(serverKey.get()), kSecret); !written) {
        return Failure(written.error());
    }
    if (auto written = private_files::write(authority.m_certificatePath, certificatePem(server.get()), kPublic);
        !written) {
        return Failure(written.error());
    }
    return authority;
}

}  // namespace quil::service
