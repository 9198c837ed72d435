/*
 * Checks what createBackend() wires together when given just a clock and a scheduler.
 */
#include "app/quil/data/diagnostics_factory.h"

#include "app/quil/data/measurement_journal.h"
#include "app/quil/data/service_settings.h"
#include "tests/support/fake_clock.h"
#include "tests/support/qt_printers.h"

#include <gtest/gtest.h>

namespace quil {
namespace {

TEST(CreateBackendTest, TheAppsProbeSetAndAJournalWithoutAFolder) {
    test::FakeClock clock;
    ServiceSettings::install(
        ServiceSettings{.outsideOrigin = OutsideOrigin{QStringLiteral("127.0.0.1"), 9443}});
    const auto backend = createBackend({.clock = &clock, .scheduler = &clock});
    // Reset before the probes are read: they still show the outside origin, so their addresses
    // were settled while the backend was created.
    ServiceSettings::install({});
    const QString url = QStringLiteral("https://127.0.0.1:9443/v1/models");
    EXPECT_EQ(backend->probes(), (ProbeUrls{{QStringLiteral("openai"), {url, url}}}));
    // No folder was passed, so the journal has none and there is no event journal.
    EXPECT_FALSE(backend->journal().directory());
    EXPECT_FALSE(backend->eventJournal());
}

}  // namespace
}  // namespace quil
