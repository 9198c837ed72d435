// How fast the camera's QR decoder reads one 1280×720 picture, with a code and without one. The
// camera delivers about 15 to 30 pictures a second and the decoder drops those that arrive while
// it reads: at least 15 pictures a second on one core keeps the reading in step with the picture.
#include "app/core/camera/qr_frame_decoder.h"
#include "tests/support/qr_pictures.h"

#include <benchmark/benchmark.h>

#include <QGuiApplication>

namespace {

const QString kInvitation = QStringLiteral(
    "quilvpn://activate#0123456789abcdef0123456789abcdef.ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq");

void decodeFrames(benchmark::State& state, std::vector<QString> codes) {
    const QImage picture = quil::test::cameraPicture(codes, 1280, 720, 6);
    const std::size_t expected = codes.size();
    for (auto _ : state) {
        const auto found = quil::QrFrameDecoder::decode(picture);
        if (static_cast<std::size_t>(found.size()) != expected) {
            state.SkipWithError("the decoder missed or invented a code");
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                             benchmark::Counter::kIsRate);
}

void BM_DecodeFrameWithCode(benchmark::State& state) {
    decodeFrames(state, {kInvitation});
}
BENCHMARK(BM_DecodeFrameWithCode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeFrameWithoutCode(benchmark::State& state) {
    decodeFrames(state, {});
}
BENCHMARK(BM_DecodeFrameWithoutCode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The pictures are drawn with QPainter, which wants a GUI application (offscreen is enough).
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
