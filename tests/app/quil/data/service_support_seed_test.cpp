// The stand-in service's seeded site check report, read back with the app's own reader of site
// check documents, as the console's hypothesis reads it.
#include "app/quil/domain/site_diagnostic_record.h"
#include "service/service_fixture.h"
#include "service/support_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quil {
namespace {

TEST(ServiceSupportSeedTest, TheSeededSiteCheckIsADocumentTheAppReads) {
    service::ServiceFixture service;
    std::optional<nlohmann::ordered_json> document;
    for (const auto& report : service.supportStore().reports({}, std::nullopt, 100)) {
        const auto details = nlohmann::ordered_json::parse(report.details.value_or("{}"));
        for (const auto& section : details.value("sections", nlohmann::ordered_json::array())) {
            if (section["id"] == "measurements" && section["data"].contains("site_diagnostic")) {
                document = section["data"]["site_diagnostic"];
            }
        }
    }
    ASSERT_TRUE(document) << "one seeded report holds a site check";
    const SiteDiagnosticRecord record = SiteDiagnosticRecord::fromJson(*document);
    EXPECT_FALSE(record.routeChanged());
    EXPECT_EQ(record.result().conclusion().toStdString(), (*document)["conclusion"].get<std::string>())
        << "the stored sentence is the one the app makes from the stages";
    EXPECT_EQ(record.toJson(), *document) << "written back unchanged";
}

}  // namespace
}  // namespace quil
