/*
 * Reads the animation and text-scale keys from GSettings and passes the store's changes on as a Qt
 * signal. The constructor finds the schema, notes which keys exist with the expected type, then
 * opens the settings and connects the handler. The getters test those notes before reading. No
 * value is cached here, so a listener that answers changed() by calling them gets the current
 * settings.
 */
#include "app/core/view/desktop_interface_settings.h"

#include "app/core/logging/logger.h"

#include <gio/gio.h>

namespace quil {

namespace {

const Logger& logger() {
    return Logger::get(QStringLiteral("DesktopInterfaceSettings"));
}

constexpr auto kAnimationsKey = "enable-animations";
constexpr auto kTextScalingKey = "text-scaling-factor";

// Whether `schema` has `key` holding values of `type` ("b", "d").
bool hasKey(GSettingsSchema* schema, const char* key, const char* type) {
    // g_settings_schema_get_key must not be asked for a key that doesn't exist, so this test comes
    // first.
    if (!g_settings_schema_has_key(schema, key)) {
        return false;
    }
    GSettingsSchemaKey* entry = g_settings_schema_get_key(schema, key);
    const bool typed = g_variant_type_equal(g_settings_schema_key_get_value_type(entry), G_VARIANT_TYPE(type));
    g_settings_schema_key_unref(entry);
    return typed;
}

// Returns a reference that the caller must release, or null. GLib only lends its default source,
// so that one is referenced here to match the owned one made from a folder.
GSettingsSchemaSource* openSource(const QString& directory) {
    GSettingsSchemaSource* system = g_settings_schema_source_get_default();
    if (directory.isEmpty()) {
        return system ? g_settings_schema_source_ref(system) : nullptr;
    }
    GError* error = nullptr;
    // With no parent source given, lookups find only the folder's own schemas and never fall back
    // to the system's.
    GSettingsSchemaSource* source =
        g_settings_schema_source_new_from_directory(directory.toLocal8Bit().constData(), nullptr, FALSE, &error);
    if (error) {
        logger().debug(QStringLiteral("no schemas in the given folder: %1").arg(QString::fromUtf8(error->message)));
        g_error_free(error);
    }
    return source;
}

}  // namespace

DesktopInterfaceSettings::DesktopInterfaceSettings(QObject* parent)
    : DesktopInterfaceSettings(Source{}, parent) {}

DesktopInterfaceSettings::DesktopInterfaceSettings(const Source& source, QObject* parent) : QObject(parent) {
    GSettingsSchemaSource* schemas = openSource(source.schemaDirectory);
    GSettingsSchema* schema = schemas ? g_settings_schema_source_lookup(schemas, kSchema, TRUE) : nullptr;
    if (schemas) {
        g_settings_schema_source_unref(schemas);
    }
    // Creating GSettings for a missing schema would abort the program, hence the lookup
    // beforehand. Returning here leaves m_settings null, which is what the getters take as the
    // sign to report defaults.
    if (!schema) {
        logger().info(QStringLiteral("no desktop interface settings: animations on, text at its normal size"));
        return;
    }
    // GSettings treats reading an absent key, or one of another type, as a programming error, so
    // the getters rely on these two flags.
    m_hasAnimations = hasKey(schema, kAnimationsKey, "b");
    m_hasTextScaling = hasKey(schema, kTextScalingKey, "d");
    m_settings = g_settings_new_full(schema, source.backend, nullptr);
    g_settings_schema_unref(schema);
    m_handler = g_signal_connect(m_settings, "changed", G_CALLBACK(&DesktopInterfaceSettings::onChanged), this);
}

DesktopInterfaceSettings::~DesktopInterfaceSettings() {
    if (m_settings) {
        // The handler holds a raw pointer to this object, and the settings object lives on if
        // anything else references it, so the handler is disconnected before the reference is
        // dropped.
        g_signal_handler_disconnect(m_settings, m_handler);
        g_object_unref(m_settings);
    }
}

bool DesktopInterfaceSettings::animationsEnabled() const {
    // False only when the key can be read and is set to false.
    return !m_settings || !m_hasAnimations || g_settings_get_boolean(m_settings, kAnimationsKey);
}

double DesktopInterfaceSettings::textScalingFactor() const {
    if (!m_settings || !m_hasTextScaling) {
        return 1.0;
    }
    return g_settings_get_double(m_settings, kTextScalingKey);
}

// Static because GLib calls it as a plain C function; `self` is the pointer given when connecting.
void DesktopInterfaceSettings::onChanged(_GSettings*, const char*, void* self) {
    Q_EMIT static_cast<DesktopInterfaceSettings*>(self)->changed();
}

}  // namespace quil
