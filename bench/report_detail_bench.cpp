// The report page with the largest detail reply the console accepts: 32 sections and 16384
// values, one section a flat map of 16000 entries. Building the page and unfolding that section
// must each stay under 100 ms.
#include "app/quil/domain/black_box.h"
#include "app/quil/ui/black_box_report_page.h"
#include "app/quil/ui/diagnostic_node.h"
#include "app/quil/ui/theme/quil_theme_installation.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <QApplication>
#include <QVBoxLayout>

#include <memory>
#include <string>

namespace {

using Json = nlohmann::ordered_json;
using namespace quil;

const QString kReportId = QStringLiteral("e:0123456789abcdef0123456789abcdef");

// 32 sections holding 16384 values with their roots: the flat one of 16000 entries and 31 small
// maps sharing the 352 values left, each with a nested map and a list.
BlackBoxReportDetails largestDetails() {
    Json flat = Json::object();
    for (int i = 0; i < 16000; ++i) {
        flat["metric_" + std::to_string(i)] =
            i % 3 == 0 ? Json(i * 1.5) : Json("value " + std::to_string(i));
    }
    Json sections = Json::array({{{"id", "flat"}, {"title", "Большой раздел"}, {"data", flat}}});
    int left = BlackBoxReportDetails::kMostValues - 32 - 16000;
    for (int s = 1; s < 32; ++s) {
        const int share = left / (32 - s);
        left -= share;
        Json data = Json::object();
        // A nested map and a list of two, then leaves: 1 + 1 + 1 + 2 + leaves values.
        data["nested"] = {{"state", "connected"}};
        data["list"] = Json::array({1, 2});
        for (int v = 0; v < share - 5; ++v) {
            data["field_" + std::to_string(v)] = v;
        }
        sections.push_back({{"id", "section_" + std::to_string(s)},
                            {"title", "Раздел " + std::to_string(s)},
                            {"data", data}});
    }
    Json reply = {{"report",
                   {{"id", kReportId.toStdString()},
                    {"received_at", "2026-03-05T06:07:41Z"},
                    {"title", "Не открывается сайт"},
                    {"description", "Самый большой ответ"},
                    {"platform", "macos"},
                    {"app_version", "1.4.0+88"},
                    {"kind", "error"}}},
                  {"sections", sections},
                  {"redacted", true},
                  {"truncated", true}};
    return BlackBoxReportDetails::fromJson(std::move(reply), kReportId);
}

const BlackBoxReportDetails& details() {
    static const BlackBoxReportDetails shared = largestDetails();
    return shared;
}

ReportDetailState loadedState() {
    return ReportDetailState{.report = details().report, .details = details()};
}

void settle() {
    for (int turn = 0; turn < 4; ++turn) {
        QApplication::processEvents();
    }
}

// A shown window of the app's size holding the view.
struct Window {
    Window() {
        widget.resize(720, 1000);
        auto* layout = new QVBoxLayout(&widget);
        layout->setContentsMargins(0, 0, 0, 0);
        view = new ReportDetailView(nullptr, nullptr, &widget);
        layout->addWidget(view);
        widget.show();
        settle();
    }
    QWidget widget;
    ReportDetailView* view;
};

void BM_BuildPage(benchmark::State& state) {
    const QuilThemeInstallation theme;
    (void)details();
    for (auto _ : state) {
        auto window = std::make_unique<Window>();
        window->view->setState(loadedState());
        settle();
        benchmark::DoNotOptimize(window->view->rootNodes().size());
        state.PauseTiming();
        window.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildPage)->Unit(benchmark::kMillisecond);

void BM_ExpandLargestSection(benchmark::State& state) {
    const QuilThemeInstallation theme;
    Window window;
    window.view->setState(loadedState());
    settle();
    DiagnosticNode* flat = window.view->rootNode(QStringLiteral("flat"));
    for (auto _ : state) {
        flat->setExpanded(true);
        settle();
        benchmark::DoNotOptimize(flat->builtChildren().size());
        state.PauseTiming();
        flat->setExpanded(false);
        settle();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExpandLargestSection)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
