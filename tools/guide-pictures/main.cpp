// quil-guide-pictures: draws the two pictures the guide's touch layout shows of this app's own
// pages, "connection.png" (the connection check after a measurement) and "report.png" (the
// problem report with a description typed), into the folder named on its command line. The pages
// are the real bodies in the home's frame over the home's state, connected in Smart, at a phone's
// size and twice its pixels; every clock is a fake one, so the pictures are the same at every run.
#include "app/features/bootstrap/quil_application.h"
#include "app/quil/ui/home/home_detail_frame.h"
#include "app/quil/ui/home/home_report_page.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/home_state_rig.h"

#include <QDir>
#include <QImage>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>
#include <cstdio>

namespace quil {
namespace {

// A phone held upright.
constexpr QSize kPageSize(390, 844);
constexpr double kPixelRatio = 2.0;
// The room left under the page's body.
constexpr int kFoot = 24;

// Lets the page lay itself out and paint, with the fake clocks standing still.
void settle() {
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::processEvents();
        test::FakeClock::drain();
    }
}

// Writes the page on top, cut below its body so the guide's box shows the page and not its
// empty foot.
bool save(test::HomeStateRig& rig, const QString& path) {
    QWidget& window = rig.window;
    window.resize(kPageSize);
    settle();
    const auto* frame = qobject_cast<HomeDetailFrame*>(rig.navigator->topPage());
    if (frame == nullptr) {
        std::fprintf(stderr, "quil-guide-pictures: the page did not open\n");
        return false;
    }
    const QWidget* body = frame->body();
    const int foot = body->mapTo(&window, QPoint(0, body->height())).y() + kFoot;
    window.resize(kPageSize.width(), std::min(foot, kPageSize.height()));
    settle();
    QImage image(window.size() * kPixelRatio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(kPixelRatio);
    image.fill(Qt::black);
    window.render(&image);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "quil-guide-pictures: could not write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s\n", qPrintable(path));
    return true;
}

void popAll(test::HomeStateRig& rig) {
    while (rig.navigator->routeNames().size() > 1) {
        rig.navigator->pop();
        settle();
    }
}

int run(const QDir& folder) {
    const QuilThemeInstallation theme;
    test::HomeStateRig rig;
    rig.window.setFont(theme.theme().defaultFont());
    rig.window.setPalette(theme.theme().palette());
    rig.window.setAutoFillBackground(true);
    rig.h.seed(QuilLogicalModes::smartId);
    rig.h.connect();
    QuilHomeState& state = rig.start();

    // The check after one measurement.
    const auto check = test::startTask(state.openDetail(HomeDetail::speed));
    const auto measuring = test::startTask(state.startCheck());
    settle();
    SpeedReading done;
    done.phase = CheckPhase::done;
    done.downloadMbps = 87.4;
    done.uploadMbps = 41.2;
    done.latencyMs = 38.0;
    rig.backend->finish(done);
    bool saved = save(rig, folder.filePath(QStringLiteral("connection.png")));
    popAll(rig);

    // The report with its description typed, the field left without focus.
    const auto report = test::startTask(state.openDetail(HomeDetail::report));
    state.reportDraft()->setPlainText(QStringLiteral("Не загружается видео на одном сайте, остальные открываются."));
    saved = save(rig, folder.filePath(QStringLiteral("report.png"))) && saved;
    popAll(rig);
    return saved ? 0 : 1;
}

}  // namespace
}  // namespace quil

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: quil-guide-pictures FOLDER\n", stderr);
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    quil::QuilApplication app(argc, argv);
    return quil::run(QDir(QString::fromLocal8Bit(argv[1])));
}
