/*
 * Two getters build their value on the first call and keep it: the library binding through the
 * injected opener, the secret from the password generator. Neither takes a lock, so calls from
 * several threads could build a value twice.
 */
#include "app/nimbrelcore/nimbrel_core_loader.h"

#include "app/core/utils/random_password.h"

namespace quil {

NimbrelCoreLoader::NimbrelCoreLoader(Opener opener) : m_opener(std::move(opener)) {}

NimbrelCoreLoader& NimbrelCoreLoader::shared() {
    // Never destroyed: the library it opened stays loaded up to process exit.
    static auto* loader = new NimbrelCoreLoader(
        []() { return NimbrelCoreNativeLibrary::open(QString::fromLatin1(kLibraryFileName)); });
    return *loader;
}

NimbrelCoreNativeLibrary& NimbrelCoreLoader::box() {
    if (!m_box) {
        m_box = m_opener();
    }
    return *m_box;
}

const std::string& NimbrelCoreLoader::secret() {
    if (m_secret.empty()) {
        m_secret = generateRandomPassword(kSecretLength);
    }
    return m_secret;
}

}  // namespace quil
