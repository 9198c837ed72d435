/*
 * Checks that the desktop's animation and text scaling keys are followed live, directly and
 * through the view settings cell built on them. A fixture compiles a private GSettings schema and
 * writes to an in-memory backend, so the real desktop settings are neither read nor changed. The
 * settings under test get the same folder and backend through source(), and each write is followed
 * by a drain before the result is read.
 */
#include "app/core/view/desktop_interface_settings.h"

#include "app/core/view/view_settings.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace quil {
namespace {

// A compiled schema of the desktop's interface settings in a folder of its own, and an in-memory
// settings store with a writer of its own, as another program changing the settings would be.
class DesktopSettingsFixture {
public:
    // Empty keys leave the folder without a schema and m_writer null, so the setters must not be
    // called on such a fixture.
    explicit DesktopSettingsFixture(const QString& keys) : m_backend(g_memory_settings_backend_new()) {
        if (keys.isEmpty()) {
            return;  // no schema at all
        }
        QFile schema(m_dir.filePath(QStringLiteral("org.gnome.desktop.interface.gschema.xml")));
        if (!schema.open(QIODevice::WriteOnly)) {
            ADD_FAILURE() << "cannot write the schema";
            return;
        }
        schema.write(QStringLiteral("<schemalist><schema id=\"org.gnome.desktop.interface\" "
                                    "path=\"/org/gnome/desktop/interface/\">%1</schema></schemalist>")
                         .arg(keys)
                         .toUtf8());
        // The compiler below is a separate process, so the text has to be flushed to disk first.
        schema.close();
        const int status = QProcess::execute(QStringLiteral("glib-compile-schemas"), {m_dir.path()});
        EXPECT_EQ(status, 0) << "glib-compile-schemas (libglib2.0-bin) must be installed";
        // Loads the compiled file that the tool has just put beside the XML. With no parent source
        // there is no fallback to schemas installed on the machine.
        GSettingsSchemaSource* source =
            g_settings_schema_source_new_from_directory(m_dir.path().toLocal8Bit().constData(), nullptr, FALSE, nullptr);
        if (source) {
            // The lookup returns a reference of our own and the GSettings object takes another, so
            // the schema and its source can both be released right after.
            GSettingsSchema* found = g_settings_schema_source_lookup(source, DesktopInterfaceSettings::kSchema, FALSE);
            // The writer shares the backend with the settings under test, which is how a write
            // reaches them as a change from outside.
            m_writer = g_settings_new_full(found, m_backend, nullptr);
            g_settings_schema_unref(found);
            g_settings_schema_source_unref(source);
        }
    }
    ~DesktopSettingsFixture() {
        if (m_writer) {
            g_object_unref(m_writer);
        }
        g_object_unref(m_backend);
    }

    // The tests declare the fixture before the settings that use this source, so the folder and
    // the backend outlive their reader.
    DesktopInterfaceSettings::Source source() const { return {.schemaDirectory = m_dir.path(), .backend = m_backend}; }
    // GSettings aborts the program on a key that the schema lacks, so the setters are meant for
    // fixtures built with kBothKeys.
    void setAnimations(bool enabled) { g_settings_set_boolean(m_writer, "enable-animations", enabled); }
    void setTextScaling(double factor) { g_settings_set_double(m_writer, "text-scaling-factor", factor); }

private:
    QTemporaryDir m_dir;
    GSettingsBackend* m_backend;
    GSettings* m_writer = nullptr;
};

const QString kBothKeys = QStringLiteral(
    "<key name=\"enable-animations\" type=\"b\"><default>true</default></key>"
    "<key name=\"text-scaling-factor\" type=\"d\"><default>1.0</default></key>");

TEST(DesktopInterfaceSettingsTest, FollowsTheDesktopsKeysLive) {
    DesktopSettingsFixture desktop(kBothKeys);
    DesktopInterfaceSettings settings(desktop.source());
    int changes = 0;
    QObject::connect(&settings, &DesktopInterfaceSettings::changed, &settings, [&changes]() { ++changes; });
    ASSERT_TRUE(settings.available());
    EXPECT_TRUE(settings.animationsEnabled());
    EXPECT_EQ(settings.textScalingFactor(), 1.0);

    desktop.setAnimations(false);
    test::FakeClock::drain();
    EXPECT_FALSE(settings.animationsEnabled());
    desktop.setTextScaling(1.25);
    test::FakeClock::drain();
    EXPECT_EQ(settings.textScalingFactor(), 1.25);
    // Each write altered one value, and each must be told exactly once.
    EXPECT_EQ(changes, 2);
}

TEST(DesktopInterfaceSettingsTest, WithoutTheSchemaOrAUsableKeyTheDefaultsHold) {
    // Availability depends on the schema being found, not on its keys. In the last row the keys
    // exist with the wrong types and with values unlike the defaults, 'false' and 2, so taking
    // either of them would show.
    const struct {
        const char* name;
        QString keys;
        bool available;
    } cases[] = {
        {"no schema", QString(), false},
        {"no keys", QStringLiteral("<key name=\"clock-format\" type=\"s\"><default>'24h'</default></key>"), true},
        {"keys of other types",
         QStringLiteral("<key name=\"enable-animations\" type=\"s\"><default>'false'</default></key>"
                        "<key name=\"text-scaling-factor\" type=\"i\"><default>2</default></key>"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DesktopSettingsFixture desktop(c.keys);
        DesktopInterfaceSettings settings(desktop.source());
        EXPECT_EQ(settings.available(), c.available);
        EXPECT_TRUE(settings.animationsEnabled());
        EXPECT_EQ(settings.textScalingFactor(), 1.0);
    }
}

// The first field is the reverse of the desktop key: it turns true once animations are switched
// off. A factor of 0.8 is held at 1.0, which equals the state before it, so three writes add only
// two entries to the initial one.
TEST(ViewSettingsTest, TheCellFollowsTheDesktopAndNeverShrinksText) {
    DesktopSettingsFixture desktop(kBothKeys);
    test::FakeClock clock;
    const auto source = desktop.source();
    Container container({.overrides = {viewSettingsProvider.overrideWith(
                             [source](CellRef) { return std::make_shared<ViewSettingsNotifier>(source); })},
                         .scheduler = &clock});
    std::vector<ViewSettings> seen;
    // Immediate delivery puts the current state into the list before any write is made.
    auto subscription = container.listen(
        viewSettingsProvider, [&seen](const ViewSettings*, const ViewSettings& next) { seen.push_back(next); },
        Delivery::immediately);
    desktop.setAnimations(false);
    test::FakeClock::drain();
    desktop.setTextScaling(0.8);
    test::FakeClock::drain();
    desktop.setTextScaling(1.5);
    test::FakeClock::drain();
    EXPECT_EQ(seen, (std::vector<ViewSettings>{{false, 1.0}, {true, 1.0}, {true, 1.5}}))
        << "0.8 keeps the normal size and is no change";
}

}  // namespace
}  // namespace quil
