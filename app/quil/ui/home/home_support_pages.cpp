/*
 * Makes the factories for two support pages; each call builds a new page without a parent, which
 * the caller must take over.
 */
#include "app/quil/ui/home/home_support_pages.h"

#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/quil/ui/black_box_page.h"
#include "app/quil/ui/black_box_report_page.h"

namespace quil {

std::function<QWidget*(SiteDiagnosticsPage::Inputs inputs)> siteDiagnosticPageMaker(Container& container) {
    return [&container](SiteDiagnosticsPage::Inputs inputs) -> QWidget* {
        return new SiteDiagnosticsPage(std::move(inputs), container);
    };
}

std::function<QWidget*(std::shared_ptr<BlackBoxController> controller)> blackBoxPageMaker(Container& container) {
    return [&container](std::shared_ptr<BlackBoxController> controller) -> QWidget* {
        auto* console = new QuilBlackBox(std::move(controller), container.read(appLifecycleProvider));
        // Needs the finished console, so it follows the construction and comes before the console
        // is handed out.
        ReportDetail::openFrom(console, ReportDetailServices::from(container));
        return console;
    };
}

}  // namespace quil
