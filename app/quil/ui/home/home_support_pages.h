#pragma once

#include "app/quil/ui/site_diagnostics_page.h"

#include <functional>
#include <memory>

class QWidget;

namespace quil {

class BlackBoxController;
class Container;

// The support pages the home opens, as the app makes them from its container (which must
// outlive them): the site check, and the support-report console, whose tapped reports open
// their detail page above it.
std::function<QWidget*(SiteDiagnosticsPage::Inputs inputs)> siteDiagnosticPageMaker(Container& container);
std::function<QWidget*(std::shared_ptr<BlackBoxController> controller)> blackBoxPageMaker(Container& container);

}  // namespace quil
