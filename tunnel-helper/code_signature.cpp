/*
 * Checks a detached CMS signature over some content and reports who signed it. Both public entry
 * points wrap their content in a BIO and hand it to `verifyBio`, which trusts one anchor, verifies
 * the signature and then reads team and identifier from the single signer's subject. The names are
 * read only after verification has succeeded, so they come from a certificate that chains to the
 * anchor. Each failure ends in an empty result without a reason.
 */
#include "tunnel-helper/code_signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace quil::helper {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;

// Frees the stack alone. CMS_get0_signers lends certificates that still belong to the CMS
// structure, so freeing them here would release them twice.
void freeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_free(certificates);
}
using SignersPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertificates>>;

BioPtr memoryBio(std::string_view bytes) {
    return BioPtr(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

std::optional<std::string> subjectEntry(X509* certificate, int nid) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (subject == nullptr || X509_NAME_get_index_by_NID(subject, nid, -1) < 0) {
        return std::nullopt;
    }
    // A second entry of the same kind would make "the" team ambiguous.
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    // Searching on from the first match finds a duplicate: with entries at 2 and 4, the search
    // after 2 returns 4 and the name is refused.
    if (X509_NAME_get_index_by_NID(subject, nid, index) >= 0) {
        return std::nullopt;
    }
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) {
        return std::nullopt;
    }
    // Copied by length, not up to a NUL, so a name with an embedded NUL keeps all its bytes and
    // cannot pass for its shorter beginning.
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

std::optional<SignerIdentity> CodeSignature::verify(std::string_view content,
                                                    std::string_view signatureDer,
                                                    std::string_view anchorPem) {
    auto contentBio = memoryBio(content);
    return contentBio ? verifyBio(contentBio.get(), signatureDer, anchorPem) : std::nullopt;
}

std::optional<SignerIdentity> CodeSignature::verifyDescriptor(int contentFd,
                                                              std::string_view signatureDer,
                                                              std::string_view anchorPem) {
    // BIO_NOCLOSE leaves the descriptor open and owned by the caller, though reading moves its
    // offset.
    BioPtr contentBio(BIO_new_fd(contentFd, BIO_NOCLOSE));
    return contentBio ? verifyBio(contentBio.get(), signatureDer, anchorPem) : std::nullopt;
}

std::optional<SignerIdentity> CodeSignature::verifyBio(BIO* contentBio,
                                                       std::string_view signatureDer,
                                                       std::string_view anchorPem) {
    auto anchorBio = memoryBio(anchorPem);
    X509Ptr anchor(anchorBio ? PEM_read_bio_X509(anchorBio.get(), nullptr, nullptr, nullptr)
                             : nullptr);
    StorePtr store(X509_STORE_new());
    auto signatureBio = memoryBio(signatureDer);
    // The store takes its own reference to the anchor, so both owners can release it.
    if (!anchor || !store || !signatureBio ||
        X509_STORE_add_cert(store.get(), anchor.get()) != 1) {
        // OpenSSL's error queue belongs to the thread; emptying it keeps this failure from showing
        // up in a later, unrelated call.
        ERR_clear_error();
        return std::nullopt;
    }
    CmsPtr cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    // Requiring a detached signature ties the result to the caller's bytes, not to content carried
    // inside the signature. The signer's certificate comes from the CMS itself, and the store
    // holds nothing but the anchor to chain it to.
    if (!cms || CMS_is_detached(cms.get()) != 1 ||
        CMS_verify(cms.get(), nullptr, store.get(), contentBio, nullptr, CMS_BINARY) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // Declared after `cms`, so the stack goes first and its borrowed certificates stay valid while
    // in use.
    SignersPtr signers(CMS_get0_signers(cms.get()));
    if (!signers || sk_X509_num(signers.get()) != 1) {
        return std::nullopt;
    }
    X509* leaf = sk_X509_value(signers.get(), 0);
    auto team = subjectEntry(leaf, NID_organizationalUnitName);
    auto identifier = subjectEntry(leaf, NID_commonName);
    if (!team || !identifier) {
        return std::nullopt;
    }
    return SignerIdentity{std::move(*team), std::move(*identifier)};
}

}  // namespace quil::helper
