#pragma once

#include <QObject>
#include <QString>

struct _GSettings;
struct _GSettingsBackend;

namespace quil {

// What the desktop says about motion and text size: GNOME's "org.gnome.desktop.interface" keys
// "enable-animations" and "text-scaling-factor", read through GIO's GSettings and followed live.
// It stands in for the platform's "reduce motion" and text-size settings. Without the schema
// (another desktop, a minimal system) or without a key, or with a key of another type, it reports
// the defaults: animations on, text at its normal size. Other desktops' settings are not read.
// Lives on the event loop's thread (GLib's main context, which Qt's event loop runs).
class DesktopInterfaceSettings final : public QObject {
    Q_OBJECT
public:
    static constexpr auto kSchema = "org.gnome.desktop.interface";

    // Where the settings come from; the system's schemas and settings store by default.
    struct Source {
        // A folder with a compiled schema to use instead of the system's.
        QString schemaDirectory;
        // A settings store to use instead of the desktop's (not taken over: the caller keeps its
        // reference).
        _GSettingsBackend* backend = nullptr;
    };

    explicit DesktopInterfaceSettings(QObject* parent = nullptr);
    explicit DesktopInterfaceSettings(const Source& source, QObject* parent = nullptr);
    ~DesktopInterfaceSettings() override;
    DesktopInterfaceSettings(const DesktopInterfaceSettings&) = delete;
    DesktopInterfaceSettings& operator=(const DesktopInterfaceSettings&) = delete;

    // Whether the schema was found: without it every reading is the default.
    bool available() const { return m_settings != nullptr; }
    bool animationsEnabled() const;
    // The desktop's factor for text sizes; 1 when not set.
    double textScalingFactor() const;

Q_SIGNALS:
    // One of the keys changed (it may be another key of the schema: readers read again).
    void changed();

private:
    static void onChanged(_GSettings* settings, const char* key, void* self);

    _GSettings* m_settings = nullptr;
    bool m_hasAnimations = false;
    bool m_hasTextScaling = false;
    unsigned long m_handler = 0;
};

}  // namespace quil
