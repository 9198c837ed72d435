/*
 * Checks the translated locales against fixed expectations: exact texts, English fallback, product
 * names, plural forms, link runs and a sweep over the keys of the English data file. Each test
 * gets its root from rootOf and compares typed getters, key lookups or flattened link runs with
 * the tables kept here. The sweep lists its keys with catalogueKeys, turns each entry into one
 * string with rendition, and compares that string with English and between the two Chinese
 * locales. The last test goes the longer way, from a stored preference through the providers to
 * the widgets of a dialog.
 */
#include "app/gen/translations.h"

#include "app/core/container/container.h"
#include "app/core/localization/translations_provider.h"
#include "app/core/preferences/shared_preferences_provider.h"
#include "app/core/utils/url_launcher.h"
#include "app/features/dialogs/warp_license_dialog.h"
#include "quil_build_paths.h"
#include "tests/app/gen/text_runs.h"
#include "tests/support/async_test_util.h"
#include "tests/support/english_translations.h"
#include "tests/support/in_memory_key_value_store.h"
#include "tests/support/qt_printers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextDocumentFragment>

#include <array>
#include <fstream>
#include <set>

namespace quil {
namespace {

using test::flatten;
using test::marking;
using test::textAt;

// The codes as createTranslatedRoot expects them, with the region in camel case as in "ptBr".
// English is not listed, since it is what these locales are compared with. The fixed texts and the
// plural cases loop over their own rows, so a new locale needs entries there as well as here.
const char* const kLocales[] = {"ar", "es", "fa", "fr", "id", "ptBr", "ru", "tr", "zhCn", "zhTw"};

// Reports a missing root as a failure that names the locale, then still returns the null pointer.
// A fatal ASSERT cannot be used in a function that returns a value, so every caller must assert
// the result before it dereferences it.
std::unique_ptr<Translations> rootOf(const char* locale) {
    auto root = createTranslatedRoot(QString::fromLatin1(locale));
    if (!root) {
        ADD_FAILURE() << "no translated root for " << locale;
    }
    return root;
}

// The texts every reader outside the catalogue sees, as the locales must give them. The WARP
// description is its runs with each link written as "[label|builder]".
struct FixedTexts {
    // Also the search key by which the dialog test picks its row, so each code may appear in one
    // row only.
    const char* locale;
    // The part after the bar must be the name given to marking, "tos" or "privacy". The dialog
    // test parses this notation with a pattern, so a label must contain neither a bar nor a
    // closing bracket.
    const char* description;
    // Pairs of key and UTF-8 text. The size has to follow the number of rows: with fewer rows the
    // remaining pairs would hold null pointers, and with more the table would not compile.
    std::array<std::pair<const char*, const char*>, 14> texts;
};

const FixedTexts kFixedTexts[] = {
    {"ar",
     "Cloudflare WARP هو مزود VPN مجاني لـ WireGuard. بتفعيل هذا الخيار، فإنك توافق على [شروط الخدمة|tos] و [سياسة الخصوصية|privacy] الخاصة بـ Cloudflare WARP.",
     {{
         {"common.ok", "موافق"},
         {"common.decline", "رفض"},
         {"common.agree", "أوافق"},
         {"dialogs.warpLicense.title", "موافقة Cloudflare WARP"},
         {"errors.unexpected", "خطأ غير متوقع"},
         {"pages.settings.warp.missingConfig", "تكوين WARP مفقود"},
         {"errors.connectivity.unexpected", "فشل غير متوقع"},
         {"errors.connectivity.missingVpnPermission", "إذن الـ VPN مفقود"},
         {"errors.connectivity.missingNotificationPermission", "إذن الإشعارات مفقود"},
         {"errors.singbox.invalidConfig", "تكوين غير صالح"},
         {"errors.singbox.missingPrivilege", "صلاحيات مطلوبة"},
         {"errors.singbox.missingPrivilegeMsg", "وضع الـ VPN يتطلب صلاحيات المسؤول. يرجى إعادة تشغيل التطبيق كمسؤول أو تغيير وضع الخدمة."},
         {"errors.warp.missingLicense", "رخصة WARP مفقودة"},
         {"errors.warp.missingLicenseMsg", "الملف الشخصي المحدد يستخدم ميزة WARP. لاستخدام هذه الميزة، يجب الموافقة على شروط رخصة WARP."}
     }}},
    {"es",
     "Cloudflare WARP es un proveedor de VPN WireGuard gratuito. Al habilitar esta opción, aceptas los [Términos de servicio|tos] y la [Política de privacidad|privacy] de Cloudflare WARP.",
     {{
         {"common.ok", "Aceptar"},
         {"common.decline", "Rechazar"},
         {"common.agree", "Aceptar"},
         {"dialogs.warpLicense.title", "Consentimiento de Cloudflare WARP"},
         {"errors.unexpected", "Error inesperado"},
         {"pages.settings.warp.missingConfig", "Falta la configuración de WARP"},
         {"errors.connectivity.unexpected", "Fallo inesperado"},
         {"errors.connectivity.missingVpnPermission", "Falta el permiso de VPN"},
         {"errors.connectivity.missingNotificationPermission", "Falta el permiso de notificación"},
         {"errors.singbox.invalidConfig", "Configuración no válida"},
         {"errors.singbox.missingPrivilege", "Falta privilegio"},
         {"errors.singbox.missingPrivilegeMsg", "El modo VPN requiere privilegios de administrador. Reinicia la aplicación como administrador o cambia el modo de servicio."},
         {"errors.warp.missingLicense", "Falta la licencia de WARP"},
         {"errors.warp.missingLicenseMsg", "El perfil seleccionado utiliza la función WARP. Para usar esta función, debes aceptar la licencia de WARP."}
     }}},
    {"fa",
     "Cloudflare WARP یک ارائه\u200Cدهنده رایگان WireGuard VPN است. با فعال کردن این گزینه، شما با [شرایط خدمات|tos] و [سیاست حفظ حریم خصوصی|privacy] Cloudflare WARP موافقت می\u200Cکنید.",
     {{
         {"common.ok", "باشه"},
         {"common.decline", "رد کردن"},
         {"common.agree", "موافقم"},
         {"dialogs.warpLicense.title", "رضایت\u200Cنامه Cloudflare WARP"},
         {"errors.unexpected", "خطای غیرمنتظره"},
         {"pages.settings.warp.missingConfig", "کانفیگ WARP موجود نیست"},
         {"errors.connectivity.unexpected", "شکست غیرمنتظره"},
         {"errors.connectivity.missingVpnPermission", "مجوز VPN وجود ندارد"},
         {"errors.connectivity.missingNotificationPermission", "مجوز اعلان وجود ندارد"},
         {"errors.singbox.invalidConfig", "پیکربندی نامعتبر"},
         {"errors.singbox.missingPrivilege", "دسترسی وجود ندارد"},
         {"errors.singbox.missingPrivilegeMsg", "حالت VPN به دسترسی ادمین نیاز دارد. یا برنامه را به عنوان ادمین مجدداً راه\u200Cاندازی کنید یا حالت سرویس را تغییر دهید."},
         {"errors.warp.missingLicense", "لایسنس Warp"},
         {"errors.warp.missingLicenseMsg", "پروفایل انتخاب\u200Cشده از ویژگی WARP استفاده می\u200Cکند؛ برای استفاده از این قابلیت، باید با لایسنس WARP موافقت شود."}
     }}},
    {"fr",
     "Cloudflare WARP est un fournisseur VPN WireGuard gratuit. En activant cette option, vous acceptez les [Conditions d'utilisation|tos] et la [Politique de confidentialité|privacy] de Cloudflare WARP.",
     {{
         {"common.ok", "OK"},
         {"common.decline", "Refuser"},
         {"common.agree", "Accepter"},
         {"dialogs.warpLicense.title", "Consentement Cloudflare WARP"},
         {"errors.unexpected", "Erreur inattendue"},
         {"pages.settings.warp.missingConfig", "Configuration WARP manquante"},
         {"errors.connectivity.unexpected", "Échec inattendu"},
         {"errors.connectivity.missingVpnPermission", "Autorisation VPN manquante"},
         {"errors.connectivity.missingNotificationPermission", "Autorisation de notification manquante"},
         {"errors.singbox.invalidConfig", "Configuration invalide"},
         {"errors.singbox.missingPrivilege", "Autorisation manquante"},
         {"errors.singbox.missingPrivilegeMsg", "Le mode VPN nécessite des droits d'administrateur. Veuillez relancer l'application en tant qu'administrateur ou changer le mode de service."},
         {"errors.warp.missingLicense", "Licence WARP manquante"},
         {"errors.warp.missingLicenseMsg", "Le profil sélectionné utilise la fonctionnalité WARP. Pour utiliser cette fonctionnalité, vous devez accepter la licence WARP."}
     }}},
    {"id",
     "Cloudflare WARP adalah penyedia VPN WireGuard gratis. Dengan mengaktifkan opsi ini, Anda menyetujui [Ketentuan Layanan|tos] dan [Kebijakan Privasi|privacy] Cloudflare WARP.",
     {{
         {"common.ok", "Oke"},
         {"common.decline", "Tolak"},
         {"common.agree", "Setuju"},
         {"dialogs.warpLicense.title", "Persetujuan Cloudflare WARP"},
         {"errors.unexpected", "Kesalahan tak terduga"},
         {"pages.settings.warp.missingConfig", "Konfigurasi WARP hilang"},
         {"errors.connectivity.unexpected", "Kegagalan tak terduga"},
         {"errors.connectivity.missingVpnPermission", "Izin VPN hilang"},
         {"errors.connectivity.missingNotificationPermission", "Izin notifikasi hilang"},
         {"errors.singbox.invalidConfig", "Konfigurasi tidak valid"},
         {"errors.singbox.missingPrivilege", "Izin hilang"},
         {"errors.singbox.missingPrivilegeMsg", "Mode VPN memerlukan izin administrator. Harap mulai ulang aplikasi sebagai administrator atau ubah mode layanan."},
         {"errors.warp.missingLicense", "Lisensi WARP hilang"},
         {"errors.warp.missingLicenseMsg", "Profil yang dipilih menggunakan fitur WARP. Untuk menggunakan fitur ini, Anda harus menyetujui lisensi WARP."}
     }}},
    {"ptBr",
     "O Cloudflare WARP é um provedor de VPN WireGuard gratuito. Ao ativar esta opção, você concorda com os [Termos de Serviço|tos] e a [Política de Privacidade|privacy] do Cloudflare WARP.",
     {{
         {"common.ok", "OK"},
         {"common.decline", "Recusar"},
         {"common.agree", "Aceitar"},
         {"dialogs.warpLicense.title", "Consentimento do Cloudflare WARP"},
         {"errors.unexpected", "Erro inesperado"},
         {"pages.settings.warp.missingConfig", "Configuração WARP ausente"},
         {"errors.connectivity.unexpected", "Falha inesperada"},
         {"errors.connectivity.missingVpnPermission", "Permissão de VPN ausente"},
         {"errors.connectivity.missingNotificationPermission", "Permissão de notificação ausente"},
         {"errors.singbox.invalidConfig", "Configuração inválida"},
         {"errors.singbox.missingPrivilege", "Permissão ausente"},
         {"errors.singbox.missingPrivilegeMsg", "O modo VPN requer privilégios de administrador. Reinicie o aplicativo como administrador ou altere o modo de serviço."},
         {"errors.warp.missingLicense", "Licença do WARP ausente"},
         {"errors.warp.missingLicenseMsg", "O perfil selecionado usa o recurso WARP. Para usar este recurso, você deve concordar com a licença do WARP."}
     }}},
    {"ru",
     "Cloudflare WARP - это бесплатный провайдер WireGuard VPN. Включая эту опцию, вы соглашаетесь с [Условиями обслуживания|tos] и [Политикой конфиденциальности|privacy] Cloudflare WARP.",
     {{
         {"common.ok", "OK"},
         {"common.decline", "Отклонить"},
         {"common.agree", "Согласен"},
         {"dialogs.warpLicense.title", "Соглашение о WARP от Cloudflare"},
         {"errors.unexpected", "Непредвиденная ошибка"},
         {"pages.settings.warp.missingConfig", "Отсутствует конфигурация WARP"},
         {"errors.connectivity.unexpected", "Непредвиденный сбой"},
         {"errors.connectivity.missingVpnPermission", "Отсутствует разрешение на VPN"},
         {"errors.connectivity.missingNotificationPermission", "Отсутствует разрешение на уведомления"},
         {"errors.singbox.invalidConfig", "Неверная конфигурация"},
         {"errors.singbox.missingPrivilege", "Отсутствуют права"},
         {"errors.singbox.missingPrivilegeMsg", "Режим VPN требует прав администратора. Либо перезапустите приложение от имени администратора, либо измените режим службы."},
         {"errors.warp.missingLicense", "Отсутствует лицензия Warp"},
         {"errors.warp.missingLicenseMsg", "Выбранный профиль использует функцию WARP; для использования этой функции необходимо принять лицензию WARP."}
     }}},
    {"tr",
     "Cloudflare WARP ücretsiz bir WireGuard VPN sağlayıcısıdır. Bu seçeneği etkinleştirerek Cloudflare WARP'ın [Hizmet Şartları|tos]'nı ve [Gizlilik Politikası|privacy]'nı kabul etmiş olursunuz.",
     {{
         {"common.ok", "Tamam"},
         {"common.decline", "Reddet"},
         {"common.agree", "Kabul et"},
         {"dialogs.warpLicense.title", "Cloudflare WARP onayı"},
         {"errors.unexpected", "Beklenmeyen hata"},
         {"pages.settings.warp.missingConfig", "WARP yapılandırması eksik"},
         {"errors.connectivity.unexpected", "Beklenmeyen hata"},
         {"errors.connectivity.missingVpnPermission", "VPN izni eksik"},
         {"errors.connectivity.missingNotificationPermission", "Bildirim izni eksik"},
         {"errors.singbox.invalidConfig", "Geçersiz yapılandırma"},
         {"errors.singbox.missingPrivilege", "Eksik yetki"},
         {"errors.singbox.missingPrivilegeMsg", "VPN modu yönetici yetkisi gerektirir. Lütfen uygulamayı yönetici olarak yeniden başlatın veya servis modunu değiştirin."},
         {"errors.warp.missingLicense", "WARP lisansı eksik"},
         {"errors.warp.missingLicenseMsg", "Seçili profil WARP özelliğini kullanıyor. Bu özelliği kullanmak için WARP lisansını kabul etmeniz gerekir."}
     }}},
    {"zhCn",
     "Cloudflare WARP 是一个免费的 WireGuard VPN 提供商。启用此选项即表示您同意 Cloudflare WARP 的 [服务条款|tos] 和 [隐私政策|privacy]。",
     {{
         {"common.ok", "确定"},
         {"common.decline", "拒绝"},
         {"common.agree", "同意"},
         {"dialogs.warpLicense.title", "Cloudflare WARP 同意书"},
         {"errors.unexpected", "意外错误"},
         {"pages.settings.warp.missingConfig", "WARP 配置缺失"},
         {"errors.connectivity.unexpected", "意外失败"},
         {"errors.connectivity.missingVpnPermission", "缺少 VPN 权限"},
         {"errors.connectivity.missingNotificationPermission", "缺少通知权限"},
         {"errors.singbox.invalidConfig", "配置无效"},
         {"errors.singbox.missingPrivilege", "缺少权限"},
         {"errors.singbox.missingPrivilegeMsg", "VPN 模式需要管理员权限。请以管理员身份重新启动应用，或更改服务模式。"},
         {"errors.warp.missingLicense", "WARP 许可证缺失"},
         {"errors.warp.missingLicenseMsg", "所选配置文件使用 WARP 功能；要使用此功能，必须同意 WARP 许可证。"}
     }}},
    {"zhTw",
     "Cloudflare WARP 是一個免費的 WireGuard VPN 提供商。啟用此選項即表示您同意 Cloudflare WARP 的 [服務條款|tos] 和 [隱私權政策|privacy]。",
     {{
         {"common.ok", "確定"},
         {"common.decline", "拒絕"},
         {"common.agree", "同意"},
         {"dialogs.warpLicense.title", "Cloudflare WARP 同意書"},
         {"errors.unexpected", "意外錯誤"},
         {"pages.settings.warp.missingConfig", "WARP 設定缺失"},
         {"errors.connectivity.unexpected", "意外失敗"},
         {"errors.connectivity.missingVpnPermission", "缺少 VPN 權限"},
         {"errors.connectivity.missingNotificationPermission", "缺少通知權限"},
         {"errors.singbox.invalidConfig", "設定無效"},
         {"errors.singbox.missingPrivilege", "缺少權限"},
         {"errors.singbox.missingPrivilegeMsg", "VPN 模式需要管理員權限。請以管理員身份重新啟動應用，或更改服務模式。"},
         {"errors.warp.missingLicense", "WARP 授權缺失"},
         {"errors.warp.missingLicenseMsg", "所選設定檔使用 WARP 功能；要使用此功能，必須同意 WARP 授權條款。"}
     }}}
};

// The system reads these through typed access, not by key.
using TypedRead = QString (*)(const Translations&);
// Ties each key to the getter that should read the same entry. The fourteen keys are those of a
// kFixedTexts row, so the expected text is written down once there and the getter is only compared
// with the key lookup. The lambdas capture nothing, which is what lets them convert to plain
// function pointers.
const std::pair<const char*, TypedRead> kTypedReads[] = {
    {"common.ok", [](const Translations& t) { return t.common().ok(); }},
    {"common.decline", [](const Translations& t) { return t.common().decline(); }},
    {"common.agree", [](const Translations& t) { return t.common().agree(); }},
    {"dialogs.warpLicense.title", [](const Translations& t) { return t.dialogs().warpLicense().title(); }},
    {"errors.unexpected", [](const Translations& t) { return t.errors().unexpected(); }},
    {"pages.settings.warp.missingConfig",
     [](const Translations& t) { return t.pages().settings().warp().missingConfig(); }},
    {"errors.connectivity.unexpected", [](const Translations& t) { return t.errors().connectivity().unexpected(); }},
    {"errors.connectivity.missingVpnPermission",
     [](const Translations& t) { return t.errors().connectivity().missingVpnPermission(); }},
    {"errors.connectivity.missingNotificationPermission",
     [](const Translations& t) { return t.errors().connectivity().missingNotificationPermission(); }},
    {"errors.singbox.invalidConfig", [](const Translations& t) { return t.errors().singbox().invalidConfig(); }},
    {"errors.singbox.missingPrivilege", [](const Translations& t) { return t.errors().singbox().missingPrivilege(); }},
    {"errors.singbox.missingPrivilegeMsg",
     [](const Translations& t) { return t.errors().singbox().missingPrivilegeMsg(); }},
    {"errors.warp.missingLicense", [](const Translations& t) { return t.errors().warp().missingLicense(); }},
    {"errors.warp.missingLicenseMsg", [](const Translations& t) { return t.errors().warp().missingLicenseMsg(); }},
};

// Works in two steps, so a failure tells where to look. A mismatch in the first loop means the
// locale holds another text, while a mismatch only in the second means the getter and its key read
// different entries. The description is then read both ways, since it consists of runs and not of
// one string.
TEST(TranslatedLocalesTest, TextsReadByTheRestOfTheSystemAreTheLocalesOwn) {
    for (const FixedTexts& fixed : kFixedTexts) {
        // The messages below print just the key, so the trace is what tells which locale failed.
        SCOPED_TRACE(fixed.locale);
        const auto root = rootOf(fixed.locale);
        // A fatal assertion leaves the whole test body, so the locales after a missing root are
        // not checked.
        ASSERT_TRUE(root);
        for (const auto& [key, text] : fixed.texts) {
            // textAt gives a marker for an absent entry or one of another kind, so such an entry
            // shows up as a readable mismatch and not as an exception from the variant.
            EXPECT_EQ(textAt(*root, key), QString::fromUtf8(text)) << key;
        }
        // Every locale goes through the same getters, so this table needs no expected texts of its
        // own.
        for (const auto& [key, read] : kTypedReads) {
            EXPECT_EQ(read(*root), textAt(*root, key)) << key;
        }
        // Each link carries the name of its builder, so exchanged builders are noticed even when
        // both labels are right: the terms label would then be followed by "|privacy]" and not by
        // "|tos]".
        EXPECT_EQ(flatten(root->dialogs().warpLicense().description(marking("tos"), marking("privacy"))),
                  QString::fromUtf8(fixed.description));
        // The same entry by key gives an optional variant. The optional has to be tested first,
        // because the check for RichText dereferences it.
        const auto description = (*root)["dialogs.warpLicense.description"];
        ASSERT_TRUE(description && std::holds_alternative<RichText>(*description));
        // By key the builders are passed under their names and not by position, so the names here
        // must be the ones the entry uses. The result has to equal that of the typed call.
        EXPECT_EQ(flatten(std::get<RichText>(*description)({{"tos", marking("tos")}, {"privacy", marking("privacy")}})),
                  QString::fromUtf8(fixed.description));
    }
}

// Covers the keys that kAbsentEverywhere leaves out of the language sweep. For these a locale must
// give the English text, while a key that names no entry must give an empty optional and not some
// fallback text.
TEST(TranslatedLocalesTest, AbsentKeysReadEnglishAndGroupsAreNoKeys) {
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        const auto root = rootOf(locale);
        ASSERT_TRUE(root);
        EXPECT_EQ(textAt(*root, "pages.proxies.sortOptions.usage"), "By usage");
        EXPECT_EQ(textAt(*root, "dialogs.proxyInfo.download"), "Download:");
        EXPECT_EQ(textAt(*root, "dialogs.proxyInfo.upload"), "Upload:");
        // The fallback has to reach the typed getter as well as the lookup by key.
        EXPECT_EQ(root->dialogs().proxyInfo().upload(), "Upload:");
        // Keys are case-sensitive: "common.ok" is an entry, "common.OK" is none.
        EXPECT_FALSE((*root)["common.OK"].has_value());
        // A prefix shared by several keys is a group and has no value of its own.
        EXPECT_FALSE((*root)["common"].has_value());
    }
}

// Guards what a translation must carry over unchanged, the product name and the help address, and
// at the same time makes sure that the sentences around them are translated.
TEST(TranslatedLocalesTest, NamesAndAddressesStayTheProducts) {
    const auto english = test::englishTranslations();
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        const auto root = rootOf(locale);
        ASSERT_TRUE(root);
        EXPECT_EQ(root->common().appTitle(), "Quilmar");
        EXPECT_TRUE(root->dialogs().newVersion().msg().contains(u"Quilmar")) << root->dialogs().newVersion().msg().toStdString();
        // Goes with the check above: the message has to name the product, yet a copy of the
        // English sentence does not pass.
        EXPECT_NE(root->dialogs().newVersion().msg(), english->dialogs().newVersion().msg());
        // The address is compared with the English one and not with a literal, so a changed
        // address needs no edit here.
        EXPECT_EQ(root->dialogs().noActiveProfile().helpBtn().url(), english->dialogs().noActiveProfile().helpBtn().url());
        const QString info = flatten(root->intro().info(marking("tap_source"), marking("tap_license")));
        // Persian writes this name in its own script, the other locales in Latin letters. The
        // string_view makes the comparison look at the characters, where comparing two char
        // pointers would compare addresses.
        const QString family = QString::fromUtf8(std::string_view(locale) == "fa" ? "نیمبرل" : "Nimbrel");
        EXPECT_TRUE(info.contains(family)) << info.toStdString();
        // Asks for two links with non-empty labels, the source link before the licence link. The
        // dot does not match a line break by default, so both links must also stand on the same
        // line.
        EXPECT_TRUE(info.contains(QRegularExpression(QStringLiteral("\\[[^|]+\\|tap_source\\].*\\[[^|]+\\|tap_license\\]"))))
            << info.toStdString();
    }
    // Two full sentences, because the loop above only asks for the name somewhere in the text. In
    // Turkish the name takes an ending after an apostrophe, "Quilmar'ın", and in Russian it stays
    // as it is.
    const auto russian = rootOf("ru");
    const auto turkish = rootOf("tr");
    ASSERT_TRUE(russian && turkish);
    EXPECT_EQ(russian->dialogs().newVersion().msg(), "Доступна новая версия Quilmar. Хотите обновить сейчас?");
    EXPECT_EQ(turkish->dialogs().newVersion().msg(), "Quilmar'ın yeni bir sürümü mevcut. Şimdi güncellemek ister misiniz?");
}

// An entry may be built from another entry of the same locale. The checks compare the composed
// text with its part as read from the same root, so a part taken from another language would be
// noticed wherever the two languages differ.
TEST(TranslatedLocalesTest, ComposedAndRichEntriesReadTheLocalesOwnTargets) {
    for (const char* locale : kLocales) {
        SCOPED_TRACE(locale);
        const auto root = rootOf(locale);
        ASSERT_TRUE(root);
        const auto& rule = root->pages().settings().routing().routeRule().rule();
        // Each pair holds a hint and the example that the hint must end with, both read from the
        // same root.
        const std::pair<QString, QString> hints[] = {
            {rule.validUrl(), rule.validUrlEx()},
            {rule.validProcessName(), rule.validProcessNameEx()},
            {rule.validProcessPath(), rule.validProcessPathEx()},
            {rule.validPortRange(), rule.validPortRangeEx()},
            {rule.validIpCidr(), rule.validIpCidrEx()},
            {rule.validDomain(), rule.validDomainEx()},
            {rule.validDomainSuffix(), rule.validDomainSuffixEx()},
        };
        for (const auto& [hint, example] : hints) {
            // The locale's own lead-in, a line break, then the locale's own example.
            EXPECT_TRUE(hint.endsWith(u'\n' + example)) << hint.toStdString();
            // Without this, a hint made of nothing but the line break and the example would pass
            // the check above. Such a hint is exactly one character longer than its example, so a
            // lead-in of at least one character makes it strictly longer.
            EXPECT_GT(hint.size(), example.size() + 1) << hint.toStdString();
        }

        // Fixed runs after the link where the language puts the verb last.
        const auto caution = root->intro().termsAndPolicyCaution(marking("tap"));
        // back() is called on this list below, which is undefined for an empty vector.
        ASSERT_FALSE(caution.empty());
        // marking gives its run a link that is not empty, so the first run with a link is the one
        // made by the builder.
        const auto link = std::find_if(caution.begin(), caution.end(), [](const TextRun& run) { return !run.link.isEmpty(); });
        ASSERT_NE(link, caution.end());
        // The link label must be the same words as the entry on the about page, so that both
        // places name the terms alike.
        EXPECT_EQ(link->text, root->pages().about().termsAndConditions());
        const bool verbLast = std::string_view(locale) == "fa" || std::string_view(locale) == "tr";
        // The last run is plain text in Persian and Turkish, as the sentence goes on after the
        // link. In the other locales the link itself has to be the last run, so trailing text
        // there fails too.
        EXPECT_EQ(caution.back().link.isEmpty(), verbLast) << flatten(caution).toStdString();
    }
    const auto russian = rootOf("ru");
    ASSERT_TRUE(russian);
    // The literal starts with the line break, so nothing may stand between the break and the
    // Russian example.
    EXPECT_TRUE(russian->pages().settings().routing().routeRule().rule().validPortRange().endsWith("\n80 или 1-65000"));
    // The typed call takes its values by position, consumed first and total second, and inserts
    // the given texts as they are.
    EXPECT_EQ(russian->components().subscriptionInfo().remainingTrafficSemanticLabel("1 ГБ", "10 ГБ"),
              "израсходовано 1 ГБ из 10 ГБ трафика");
    const auto label = (*russian)["components.subscriptionInfo.remainingTrafficSemanticLabel"];
    ASSERT_TRUE(label && std::holds_alternative<ParamText>(*label));
    // By key the values are matched by name: total is listed first here, yet the sentence starts
    // with the consumed amount. Numbers are accepted as well as texts, and 10 is written without
    // decimals while 2.5 keeps its fraction.
    EXPECT_EQ(std::get<ParamText>(*label)({{"total", 10}, {"consumed", 2.5}}), "израсходовано 2.5 из 10 трафика");
}

// One expected plural text. The table below mixes the locales freely, since each case fetches its
// own root.
struct PluralCase {
    const char* locale;
    bool day;  // else hour
    // Holds whole and fractional counts, as the cases with 1.5 need.
    PluralNumber n;
    // UTF-8. An empty string is a real expectation: a count of zero shows no text at all.
    const char* expected;
};

// Covers locales that choose between forms first, then those with a single form for each unit.
TEST(TranslatedLocalesTest, PluralEntriesFollowTheLanguagesRule) {
    // The numbers sit at the edges of the rules. In Russian 1 and 21 take "день", 2, 4 and 22 take
    // "дня", and 5, 11, 12 and 111 take "дней", so neither the last digit alone nor the size of
    // the number decides. A fraction depends on the language: 1.5 is singular in French, "1.5
    // heure", but plural in Spanish, "1.5 días".
    const std::vector<PluralCase> cases{
        {"ru", true, 0, ""}, {"ru", true, 1, "1 день"}, {"ru", true, 2, "2 дня"}, {"ru", true, 4, "4 дня"},
        {"ru", true, 5, "5 дней"}, {"ru", true, 11, "11 дней"}, {"ru", true, 12, "12 дней"},
        {"ru", true, 21, "21 день"}, {"ru", true, 22, "22 дня"}, {"ru", true, 111, "111 дней"},
        {"ru", true, 1.5, "1.5 дня"}, {"ru", false, 1, "1 час"}, {"ru", false, 3, "3 часа"},
        {"ru", false, 25, "25 часов"},
        // Arabic follows the English rule: its two, few and many forms are never chosen.
        {"ar", true, 0, ""}, {"ar", true, 1, "يوم واحد"}, {"ar", true, 2, "2 يوم"}, {"ar", true, 3, "3 يوم"},
        {"ar", true, 11, "11 يوم"}, {"ar", false, 1, "ساعة واحدة"}, {"ar", false, 2, "2 ساعة"},
        {"fr", false, 0, ""}, {"fr", false, 1, "1 heure"}, {"fr", false, 1.5, "1.5 heure"},
        {"fr", false, 2, "2 heures"}, {"fr", true, 1, "1 jour"}, {"fr", true, 3, "3 jours"},
        {"es", true, 0, ""}, {"es", true, 1, "1 día"}, {"es", true, 2, "2 días"}, {"es", true, 1.5, "1.5 días"},
        {"es", false, 1, "1 hora"}, {"es", false, 5, "5 horas"},
        {"ptBr", true, 1, "1 dia"}, {"ptBr", true, 7, "7 dias"}, {"ptBr", false, 1, "1 hora"},
        {"ptBr", false, 2, "2 horas"}, {"ptBr", false, 0, ""},
    };
    for (const PluralCase& c : cases) {
        const auto root = rootOf(c.locale);
        ASSERT_TRUE(root);
        const auto& interval = root->common().interval();
        // The message carries both the locale and the count, because this loop sets no trace.
        EXPECT_EQ(c.day ? interval.day(c.n) : interval.hour(c.n), QString::fromUtf8(c.expected))
            << c.locale << ' ' << c.n.toString().toStdString();
    }

    // One form for every count: the number and the unit.
    const std::tuple<const char*, const char*, const char*> units[] = {
        {"fa", " روز", " ساعت"}, {"id", " hari", " jam"}, {"tr", " gün", " saat"},
        {"zhCn", " 天", " 小时"}, {"zhTw", " 天", " 小時"},
    };
    // The units start with a space, so the expected text is simply the number followed by the
    // unit.
    for (const auto& [locale, day, hour] : units) {
        const auto root = rootOf(locale);
        ASSERT_TRUE(root);
        // Zero is checked apart from the loop below, since it gives an empty text and not "0" with
        // the unit.
        EXPECT_EQ(root->common().interval().day(0), "") << locale;
        EXPECT_EQ(root->common().interval().hour(0), "") << locale;
        // These counts would fall into different forms under the Russian rule, so a form wrongly
        // chosen by count has several chances to show.
        for (const PluralNumber n : {PluralNumber(1), PluralNumber(2), PluralNumber(5), PluralNumber(21), PluralNumber(1.5)}) {
            EXPECT_EQ(root->common().interval().day(n), n.toString() + QString::fromUtf8(day)) << locale;
            EXPECT_EQ(root->common().interval().hour(n), n.toString() + QString::fromUtf8(hour)) << locale;
        }
    }
}

// One key of the English data file with what a caller must pass to read it.
struct CatalogueKey {
    // The full path with dots, as the lookup by key takes it.
    QString key;
    // Either "plain" or the marker that starts with "$" in the data file, such as "$params" or
    // "$rich".
    std::string kind;
    // Filled for "$params" and "$rich" alone, and empty for other kinds.
    QStringList names;  // parameters or link builders
};

// Walks the JSON tree depth first and joins the segments with dots. The ordered JSON type keeps
// the order of the file, so failures are reported in that order. A missing or malformed file makes
// parse throw, which fails the calling test.
std::vector<CatalogueKey> catalogueKeys() {
    std::ifstream file(QUIL_SOURCE_DIR "app/gen/catalog/en.json");
    const auto catalogue = nlohmann::ordered_json::parse(file);
    std::vector<CatalogueKey> keys;
    // Captures a name that follows an opening brace and ends at a closing brace or a colon. From
    // "{total}" it takes "total", and from "{tos:label}" it takes "tos". Names may hold letters
    // and underscores, no digits.
    const QRegularExpression names(QStringLiteral("\\{([A-Za-z_]+)[}:]"));
    // A std::function and not a plain lambda, because the walk calls itself by name.
    std::function<void(const nlohmann::ordered_json&, const std::string&)> walk =
        [&](const nlohmann::ordered_json& node, const std::string& prefix) {
            for (const auto& [segment, value] : node.items()) {
                const std::string key = prefix + segment;
                // An object is a group unless its first member starts with "$", in which case it
                // is a single entry of a special kind. The first member is read without a check
                // for size, so the data must not hold an empty object.
                if (value.is_object() && !value.begin().key().starts_with("$")) {
                    walk(value, key + ".");
                    continue;
                }
                // The marker is the name of the first member, so an object whose first member is
                // "$params" gets that as its kind.
                CatalogueKey entry{QString::fromStdString(key), value.is_string() ? "plain" : value.begin().key(), {}};
                // Other kinds need no names: rendition reads a plain text directly and passes
                // counts to a plural.
                if (entry.kind == "$params" || entry.kind == "$rich") {
                    auto found = names.globalMatch(QString::fromStdString(value.begin().value().get<std::string>()));
                    while (found.hasNext()) {
                        // Group 1 is the bare name without brace or colon. A name used twice in
                        // the text is listed twice.
                        entry.names << found.next().captured(1);
                    }
                }
                keys.push_back(entry);
            }
        };
    // The empty prefix keeps a leading dot off the top level: "common" is walked with the prefix
    // "common.", which gives "common.ok".
    walk(catalogue, "");
    return keys;
}

// What a reader sees of an entry: plurals for a few counts, parameters filled, links marked.
QString rendition(const Translations& root, const CatalogueKey& key) {
    // The kinds are told apart by what the lookup holds and not by the kind noted in the key. The
    // note matters earlier, when it decides whether names were collected.
    const auto entry = root[key.key];
    if (!entry) {
        // A marker, so that an absent entry cannot be mistaken for an empty text.
        return QStringLiteral("<absent>");
    }
    if (const auto* text = std::get_if<QString>(&*entry)) {
        return *text;
    }
    if (const auto* params = std::get_if<ParamText>(&*entry)) {
        TextArgs args;
        for (const QString& name : key.names) {
            // Each root gets the same filler, so two renditions can differ only through the
            // locale's own words. It is a Latin letter, so it cannot satisfy holdsScript for a
            // text that has none of the locale's letters.
            args.emplace(name, QStringLiteral("X"));
        }
        return (*params)(args);
    }
    if (const auto* plural = std::get_if<PluralText>(&*entry)) {
        // The counts 1, 2 and 5 reach three different Russian forms: the interval for days reads
        // "1 день|2 дня|5 дней".
        return (*plural)(1) + u'|' + (*plural)(2) + u'|' + (*plural)(5);
    }
    LinkBuilders builders;
    for (const QString& name : key.names) {
        // Marked with its own name, so the rendition shows which builder got which label.
        builders.emplace(name, marking(name));
    }
    // The last kind left. std::get throws for anything else, so a new kind of entry has to be
    // handled above this line.
    return flatten(std::get<RichText>(*entry)(builders));
}

// The language sweep skips these keys, and AbsentKeysReadEnglishAndGroupsAreNoKeys checks what
// they give. Its length is also the difference between the two counts in the sweep, 440 and 437.
const QStringList kAbsentEverywhere = {"pages.proxies.sortOptions.usage", "dialogs.proxyInfo.download",
                                       "dialogs.proxyInfo.upload"};

// Names, protocol names, addresses and examples: the same text in every locale.
const QStringList kSameEverywhere = {
    "common.appTitle", "common.warp", "pages.settings.warp.title", "pages.settings.dns.title",
    "pages.settings.routing.routeRule.rule.validUrlEx", "pages.settings.routing.routeRule.rule.validProcessNameEx",
    "pages.settings.routing.routeRule.rule.validProcessPathEx", "pages.settings.routing.routeRule.rule.validIpCidrEx",
    "pages.settings.routing.routeRule.rule.validDomainEx", "pages.settings.routing.routeRule.rule.validDomainSuffixEx",
    "pages.settings.routing.routeRule.rule.tileTitle.ip_cidr", "pages.settings.routing.routeRule.rule.network.tcp",
    "pages.settings.routing.routeRule.rule.network.udp", "pages.settings.routing.routeRule.rule.protocol.tls",
    "pages.settings.routing.routeRule.rule.protocol.http", "pages.settings.routing.routeRule.rule.protocol.quic",
    "pages.settings.routing.routeRule.rule.protocol.stun", "pages.settings.routing.routeRule.rule.protocol.dns",
    "pages.settings.routing.routeRule.rule.protocol.bittorrent", "pages.settings.inbound.serviceModes.tun",
    "pages.settings.inbound.shortServiceModes.tun", "pages.settings.inbound.tunImplementations.gvisor",
    "pages.settings.tlsTricks.packets1_1", "pages.settings.tlsTricks.packets1_2", "pages.settings.tlsTricks.packets1_3",
    "pages.settings.tlsTricks.packets1_4", "pages.settings.tlsTricks.packets1_5", "dialogs.noActiveProfile.helpBtn.url",
};

// Words a language writes as English does: "OK" as given, the abbreviation URL, country names.
const std::map<std::string, QStringList> kSameInLanguage = {
    {"es", {"common.url", "pages.settings.general.title", "pages.settings.routing.regions.cn",
            "pages.settings.routing.regions.id"}},
    {"fr", {"common.ok", "common.url", "common.version", "pages.settings.routing.regions.ir",
            "pages.settings.routing.regions.af", "pages.settings.warp.port"}},
    {"id", {"common.url", "pages.settings.routing.regions.ir", "pages.settings.routing.regions.id",
            "pages.settings.warp.port"}},
    {"ptBr", {"common.ok", "common.url", "pages.settings.routing.regions.cn"}},
    {"ru", {"common.ok", "common.url"}},
    {"tr", {"common.url"}},
};

// Words written with the same characters in both Chinese scripts.
const QStringList kSameInBothChineseScripts = {
    "common.version", "common.cancel", "common.all", "common.update", "common.share", "common.ignore", "common.done",
    "common.agree", "common.unknown", "common.sort", "common.interval.day", "pages.settings.general.themeModes.dark",
    "pages.settings.routing.title", "pages.settings.routing.ipv6Route", "pages.settings.routing.regions.ir",
    "pages.settings.routing.regions.af", "pages.settings.routing.regions.tr", "pages.settings.routing.regions.br",
    "pages.settings.routing.regions.other", "pages.settings.routing.routeRule.rule.validPortRangeEx",
    "pages.settings.routing.routeRule.rule.validIpCidr", "pages.settings.routing.routeRule.rule.network.all",
    "pages.settings.routing.routeRule.rule.protocol.", "pages.settings.routing.routeRule.genericList.update",
    "pages.settings.dns.enableDnsRouting", "pages.settings.tlsTricks.title", "components.stats.traffic",
    "components.stats.speed", "components.subscriptionInfo.remainingDurationNew", "dialogs.newVersion.newVersion",
    "dialogs.newVersion.updateNow", "dialogs.proxyInfo.city",
};

// True as soon as one character lies in a block of the locale's script, so Latin names and digits
// may stand beside it. An empty text gives false. Any locale other than ar, fa and ru is measured
// against the Chinese ranges, so callers must ask only for locales that have a script of their own
// here.
bool holdsScript(const QString& text, const std::string& locale) {
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Arabic and Persian share these blocks: the basic one, its supplement and the two ranges
        // of presentation forms.
        if (locale == "ar" || locale == "fa") {
            if ((u >= 0x0600 && u <= 0x06FF) || (u >= 0x0750 && u <= 0x077F) || (u >= 0xFB50 && u <= 0xFDFF) ||
                (u >= 0xFE70 && u <= 0xFEFF)) {
                return true;
            }
        } else if (locale == "ru") {
            // The basic Cyrillic block. The letter "д", U+0434, lies inside it.
            if (u >= 0x0400 && u <= 0x04FF) {
                return true;
            }
        } else if ((u >= 0x4E00 && u <= 0x9FFF) || (u >= 0x3400 && u <= 0x4DBF)) {
            return true;
        }
    }
    return false;
}

// Sweeps the whole catalogue in each locale and demands a text that differs from English, unless a
// list above names the key as the same. When a translation rightly equals the English text, its
// key belongs in one of those lists.
TEST(TranslatedLocalesTest, EveryTextIsWrittenInTheLocalesLanguage) {
    const auto keys = catalogueKeys();
    // Makes sure that the walk found the whole data file, since a shorter list would let the loops
    // below pass with less checked. Adding or removing a key changes this number and, unless the
    // key is absent in the locales, the 437 below.
    ASSERT_EQ(keys.size(), 440u);
    const auto english = test::englishTranslations();
    // The locales not written in Latin letters. For the others a difference from English is the
    // only check.
    const std::set<std::string> scripted = {"ar", "fa", "ru", "zhCn", "zhTw"};
    for (const char* name : kLocales) {
        const std::string locale(name);
        const auto root = rootOf(name);
        ASSERT_TRUE(root);
        // at() throws for a missing key, and some locales have no list, so contains comes first.
        const QStringList sameInLanguage = kSameInLanguage.contains(locale) ? kSameInLanguage.at(locale) : QStringList();
        int own = 0;
        for (const CatalogueKey& key : keys) {
            if (kAbsentEverywhere.contains(key.key)) {
                continue;
            }
            ++own;
            const QString text = rendition(*root, key);
            const bool allowedSame = kSameEverywhere.contains(key.key) || sameInLanguage.contains(key.key);
            if (!allowedSame) {
                // Both sides are rendered with the same names, fillers and counts, so equal
                // strings mean that the wording itself is English.
                EXPECT_NE(text, rendition(*english, key)) << locale << ' ' << key.key.toStdString();
                if (scripted.contains(locale)) {
                    // Stays inside the condition because the exempt names, addresses and examples
                    // may have no letter of the locale's script.
                    EXPECT_TRUE(holdsScript(text, locale)) << locale << ' ' << key.key.toStdString() << ": " << text.toStdString();
                }
            }
        }
        // 440 keys less the three in kAbsentEverywhere.
        EXPECT_EQ(own, 437) << locale;
    }

    const auto simplified = rootOf("zhCn");
    const auto traditional = rootOf("zhTw");
    ASSERT_TRUE(simplified && traditional);
    // Compares the two Chinese locales with each other, which the script check cannot do.
    // "common.ok" is "确定" in one and "確定" in the other and so must differ, while "common.agree" is
    // "同意" in both and is therefore listed as an exception.
    for (const CatalogueKey& key : keys) {
        if (!kAbsentEverywhere.contains(key.key) && !kSameEverywhere.contains(key.key) &&
            !kSameInBothChineseScripts.contains(key.key)) {
            EXPECT_NE(rendition(*traditional, key), rendition(*simplified, key)) << key.key.toStdString();
        }
    }
}

// Lets the dialog be built with a launcher that opens nothing, as this test reads texts and
// follows no link.
class SilentLauncher final : public UrlLauncher {
public:
    bool canLaunch(const QString&) override { return false; }
    // A coroutine, so the caller gets a task to await just as it would from any other launcher.
    QCoro::Task<bool> launch(const QString&) override { co_return false; }
};

// A store whose single preference is the chosen language under the key "locale". The codes are
// plain ASCII, so Latin-1 decoding is enough.
std::shared_ptr<KeyValueStore> storeWithLocale(const char* locale) {
    QMap<QString, PreferenceValue> values;
    values.insert(QStringLiteral("locale"), QString::fromLatin1(locale));
    return std::make_shared<test::InMemoryKeyValueStore>(values);
}

// Follows the language from the stored preference to the widgets on screen, once with Cyrillic and
// once with Arabic script. The expected texts come from kFixedTexts, so they are not written down
// a second time.
TEST(TranslatedLocalesTest, WarpTermsDialogSpeaksTheStoredLocale) {
    for (const char* locale : {"ru", "fa"}) {
        SCOPED_TRACE(locale);
        // Compared as string_view, since two equal literals need not share one address.
        const auto fixed = std::find_if(std::begin(kFixedTexts), std::end(kFixedTexts),
                                        [&](const FixedTexts& f) { return std::string_view(f.locale) == locale; });
        ASSERT_NE(fixed, std::end(kFixedTexts));
        // Looks up the expected text in the row found above. The result is used without a check
        // for the end, so only keys present in the row may be passed.
        const auto expect = [&](const char* key) {
            return QString::fromUtf8(std::find_if(fixed->texts.begin(), fixed->texts.end(), [&](const auto& text) {
                                         return std::string_view(text.first) == key;
                                     })->second);
        };

        // The override puts the in-memory store in place of the preferences provider, so the
        // language comes from this test and not from settings on the machine.
        Container container({.overrides = {sharedPreferencesProvider.overrideWithValue(storeWithLocale(locale))}});
        test::runTask(container.future(sharedPreferencesProvider).task());
        const auto translations = test::runTask(container.future(translationsProvider).task());
        WarpLicenseDialog dialog(translations, std::make_shared<SilentLauncher>());

        // Found by object name, which ties the test to the name "title" in the dialog. findChild
        // gives null when nothing matches, hence the check before use.
        const auto* title = dialog.findChild<QLabel*>(QStringLiteral("title"));
        ASSERT_NE(title, nullptr);
        EXPECT_EQ(title->text(), expect("dialogs.warpLicense.title"));
        EXPECT_EQ(dialog.agreeButton()->text(), expect("common.agree"));
        EXPECT_EQ(dialog.declineButton()->text(), expect("common.decline"));

        // The shown text is the description's runs in order; each label links to its own page.
        const QString html = dialog.description()->text();
        QString shown = QString::fromUtf8(fixed->description);
        // Reduces the link notation to what a reader sees: "[Условиями обслуживания|tos]" becomes
        // "Условиями обслуживания". The text around the brackets stays as it is.
        shown.replace(QRegularExpression(QStringLiteral("\\[([^|\\]]*)\\|[a-z]+\\]")), QStringLiteral("\\1"));
        // Parsing the HTML drops the tags and decodes entities, so the comparison is about the
        // visible text and not about how it is marked up.
        EXPECT_EQ(QTextDocumentFragment::fromHtml(html).toPlainText(), shown);
        std::map<QString, QString> links;
        // Group 1 is the target and group 2 the label. The label part stops at the next "<", so an
        // anchor with further tags inside would not match and would be missing from the map.
        auto anchors = QRegularExpression(QStringLiteral("<a href=\"([^\"]+)\"[^>]*>([^<]*)</a>")).globalMatch(html);
        while (anchors.hasNext()) {
            const auto anchor = anchors.next();
            links[anchor.captured(1)] = anchor.captured(2);
        }
        const QString description = QString::fromUtf8(fixed->description);
        // Takes the label that belongs to one builder out of the fixed description. For "tos" the
        // placeholder %1 makes the pattern end in "|tos]", so the label of the other link cannot
        // match.
        const auto label = [&](const char* builder) {
            const auto match = QRegularExpression(QStringLiteral("\\[([^|\\]]*)\\|%1\\]").arg(QLatin1String(builder)))
                                   .match(description);
            return match.captured(1);
        };
        // Compares whole maps, so a missing link, an additional target or labels exchanged between
        // the two pages all fail.
        EXPECT_EQ(links, (std::map<QString, QString>{{WarpLicenseDialog::kTermsKey, label("tos")},
                                                     {WarpLicenseDialog::kPrivacyKey, label("privacy")}}));
    }
}

}  // namespace
}  // namespace quil
