/*
 * Checks the shared display helpers for black box reports: how a report's kind becomes a name,
 * label, glyph and tag colour, how its metadata line is built, and when the block about its
 * reporter appears. The tests build a fake report, overwrite the fields under test and compare the
 * result with literal expectations, mostly through case tables. Icons are rendered to an image and
 * judged by their pixels. The reporter tests also depend on process-wide service settings, which
 * their fixture resets, and on a launcher whose reply the test completes by hand.
 */
#include "app/quil/ui/black_box_shared.h"

#include "app/quil/data/service_settings.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"
#include "tests/support/recording_url_launcher.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QPushButton>

namespace quil {
namespace {

using namespace black_box;
using test::fakeReport;

// Converts through the machine's own time zone, so an expected "09:07" holds wherever the tests
// run; a fixed UTC timestamp would shift with the zone.
WallTime localTime(int year, int month, int day, int hour, int minute) {
    const QDateTime local(QDate(year, month, day), QTime(hour, minute), Qt::LocalTime);
    return WallTime(std::chrono::milliseconds(local.toMSecsSinceEpoch()));
}

BlackBoxReport reported(QString id, QString name, QString note) {
    BlackBoxReport report = fakeReport(QStringLiteral("f:0123456789ab"));
    report.reporterId = std::move(id);
    report.reporterName = std::move(name);
    report.reporterNote = std::move(note);
    return report;
}

// How many pixels of the image are drawn, and whether every drawn one is of `color`'s hue.
struct Ink {
    int drawn = 0;
    // Starts true, so a blank image also passes; callers must check `drawn` as well.
    bool allOfColor = true;
};

Ink inkOf(const QImage& image, const QColor& color) {
    Ink ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor pixel = image.pixelColor(x, y);
            if (pixel.alpha() == 0) {
                continue;
            }
            ++ink.drawn;
            // Partly transparent edge pixels count as drawn but skip the colour check, since
            // premultiplied alpha can round their channels. rgb() ignores alpha, so the alpha of
            // `color` plays no part.
            if (pixel.alpha() == 255 && pixel.rgb() != color.rgb()) {
                ink.allOfColor = false;
            }
        }
    }
    return ink;
}

TEST(BlackBoxSharedTest, EachKindHasItsNameLabelAndGlyph) {
    struct Case {
        BlackBoxReportKind kind;
        const char* name;
        const char* label;
        Glyph glyph;
    };
    const Case cases[] = {
        {BlackBoxReportKind::feedback, "feedback", "Обращение", Glyph::speechBubble},
        {BlackBoxReportKind::error, "error", "Ошибка", Glyph::bug},
        {BlackBoxReportKind::server, "server", "Сервер", Glyph::serverRack},
        {BlackBoxReportKind::unknown, "unknown", "Запись", Glyph::document},
    };
    for (const auto& [kind, name, label, glyph] : cases) {
        const BlackBoxReport report = fakeReport(QStringLiteral("f:0123456789ab"), kind);
        EXPECT_EQ(reportKind(report), QString::fromUtf8(name));
        EXPECT_EQ(kindLabel(report), QString::fromUtf8(label));
        EXPECT_EQ(kindGlyph(reportKind(report)), glyph) << name;
        EXPECT_EQ(KindTag(report).text(), QString::fromUtf8(label));
    }
    // "all", as the filter names it, is no kind of a report.
    EXPECT_EQ(kindGlyph(QStringLiteral("all")), Glyph::document);
}

TEST(BlackBoxSharedTest, EveryGlyphIsAnSvgDrawnInTheColourAsked) {
    const QColor accent = QColor::fromRgba(kAccent);
    // Walks the enum by value from 0, so a glyph placed after expandMore would go untested unless
    // this bound moves.
    for (int n = 0; n <= static_cast<int>(Glyph::expandMore); ++n) {
        const auto glyph = static_cast<Glyph>(n);
        EXPECT_TRUE(QFile::exists(glyphPath(glyph))) << glyphPath(glyph).toStdString();
        const QImage image = icon(glyph, accent, 24).pixmap(QSize(24, 24), 1.0).toImage();
        // Fatal, unlike the checks around it: the pixel count below means little at another size.
        ASSERT_EQ(image.size(), QSize(24, 24)) << n;
        const Ink ink = inkOf(image, accent);
        // A 24 by 24 image has 576 pixels; more than 20 drawn rules out a blank or nearly blank
        // icon.
        EXPECT_GT(ink.drawn, 20) << glyphPath(glyph).toStdString();
        EXPECT_TRUE(ink.allOfColor) << glyphPath(glyph).toStdString();
    }
    // At device pixel ratio 2.0 the 24 logical pixels become 48 physical ones, and toImage()
    // reports the physical size.
    const QImage twice = kindIcon(QStringLiteral("error"), accent, 24).pixmap(QSize(24, 24), 2.0).toImage();
    EXPECT_EQ(twice.size(), QSize(48, 48));
}

TEST(BlackBoxSharedTest, TheMetadataLineNamesTheLocalTimeThePlatformAndTheVersion) {
    struct Case {
        const char* platform;
        const char* version;
        const char* line;
    };
    // An empty platform or version disappears together with its separator. The replacement wording
    // applies to the exact lowercase "server"; "Server" is shown as it stands.
    const Case cases[] = {
        {"macOS 14.4", "1.4.0+88", "05.03.2026 · 09:07 · macOS 14.4 · 1.4.0+88"},
        {"server", "", "05.03.2026 · 09:07 · Серверная диагностика"},
        {"", "1.4.0+88", "05.03.2026 · 09:07 · 1.4.0+88"},
        {"", "", "05.03.2026 · 09:07"},
        {"Server", "", "05.03.2026 · 09:07 · Server"},
    };
    for (const auto& [platform, version, line] : cases) {
        BlackBoxReport report = fakeReport(QStringLiteral("f:0123456789ab"));
        // Single-digit day, month and hour, so the expected "05.03.2026" and "09:07" also check
        // zero padding.
        report.receivedAt = localTime(2026, 3, 5, 9, 7);
        report.platform = QString::fromUtf8(platform);
        report.appVersion = QString::fromUtf8(version);
        EXPECT_EQ(metadata(report), QString::fromUtf8(line));
    }
}

TEST(BlackBoxSharedTest, OnlyErrorReportsCarryTheRedTag) {
    // Alpha 102 of 255 is 40% opacity. QColor equality includes alpha, so an opaque red would
    // fail.
    EXPECT_EQ(KindTag(fakeReport(QStringLiteral("e:1"), BlackBoxReportKind::error)).fill(),
              QColor(0x59, 0x0E, 0x07, 102));
    for (const auto kind : {BlackBoxReportKind::feedback, BlackBoxReportKind::server, BlackBoxReportKind::unknown}) {
        EXPECT_EQ(KindTag(fakeReport(QStringLiteral("f:1"), kind)).fill(), QColor(0x08, 0x09, 0x0B));
    }
}

class ReporterTest : public ::testing::Test {
protected:
    // Installed settings outlive a test, so defaults are put back to keep one test's hosts out of
    // the next.
    void TearDown() override { ServiceSettings::install({}); }

    static QString textOf(const QWidget& block, const char* key) {
        const auto* label = block.findChild<QLabel*>(QString::fromLatin1(key));
        return label ? label->text() : QStringLiteral("<none>");
    }

    std::shared_ptr<test::RecordingUrlLauncher> launcher = std::make_shared<test::RecordingUrlLauncher>();
};

TEST_F(ReporterTest, ABlockShowsOnlyForAReporterWithACard) {
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");
    struct Case {
        QString id, name, note;
        bool shows;
        const char* noteShown;
        const char* nameShown;
    };
    // A missing id suppresses the block even when a name is present. Notes are trimmed, and one
    // that is only spaces creates no label. Markup in a name must appear literally.
    const Case cases[] = {
        {QString(), QStringLiteral("Анна"), QString(), false, "", ""},
        {id, QStringLiteral("Анна"), QStringLiteral("  VIP, звонить  "), true, "VIP, звонить", "Анна"},
        {id, QStringLiteral("Анна"), QStringLiteral("   "), true, "<none>", "Анна"},
        {id, QStringLiteral("<b>Анна</b>"), QString(), true, "<none>", "<b>Анна</b>"},
    };
    for (const auto& row : cases) {
        const BlackBoxReport report = reported(row.id, row.name, row.note);
        EXPECT_EQ(Reporter::shows(report), row.shows);
        std::unique_ptr<Reporter> block(Reporter::create(report, launcher));
        // Fatal because a wrong null would be dereferenced below. In the row without a block, the
        // loop continues before its expected texts are read.
        ASSERT_EQ(block != nullptr, row.shows) << row.name.toStdString();
        if (!block) {
            continue;
        }
        EXPECT_EQ(textOf(*block, Reporter::kNoteKey), QString::fromUtf8(row.noteShown));
        EXPECT_EQ(textOf(*block, Reporter::kNameKey), QString::fromUtf8(row.nameShown));
        for (const auto* label : block->findChildren<QLabel*>()) {
            // Qt's default AutoText would render "<b>Анна</b>" as bold while text() still returned
            // the raw string, so the format needs its own check.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
}

TEST_F(ReporterTest, TheCardOpensOnTheRoutingHostWithoutWaitingForTheBrowser) {
    ServiceSettings settings;
    // The two origins differ in host and port, so the expected link shows which was used. Port 443
    // is the https default and is absent from it; 8443 would have been visible.
    settings.origin = ServiceOrigin{QStringLiteral("service.test"), 8443};
    settings.routingOrigin = OutsideOrigin{QStringLiteral("routing.test"), 443};
    ServiceSettings::install(settings);
    const QString id = QStringLiteral("0123456789abcdef0123456789abcdef");

    // Without a launcher the block is still created, but has no card button.
    std::unique_ptr<Reporter> plain(Reporter::create(reported(id, QStringLiteral("Анна"), {}), nullptr));
    EXPECT_EQ(plain->cardButton(), nullptr);

    auto block = std::unique_ptr<Reporter>(Reporter::create(reported(id, QStringLiteral("Анна"), {}), launcher));
    ASSERT_NE(block->cardButton(), nullptr);
    EXPECT_EQ(block->cardButton()->text(), "Карточка пользователя");
    block->cardButton()->click();
    // The browser has not answered, and the page is free to go on (and even to go away).
    block.reset();
    EXPECT_EQ(launcher->launched, QStringList{"https://routing.test/access/users/" + id});
    // The reply arrives after the block is destroyed, so handling it must not touch the widget.
    // The fixture's shared pointer keeps the launcher alive until then.
    launcher->reply.complete(true);
    test::FakeClock::drain();
}

}  // namespace
}  // namespace quil
