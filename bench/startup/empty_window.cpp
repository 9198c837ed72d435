// The start-up benchmark's yardstick: an empty Qt Widgets program that shows one window of the
// app's size and marks the same moments the app logs, in the app's console form (time of day to
// the microsecond, level, logger): "main" as its first line, "ready" once the window is asked to
// show, and "first frame drawn" after the window's first paint. It then idles until it is ended.
//   quil-empty-window [WIDTHxHEIGHT]
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <sys/time.h>

#include <cstdio>
#include <ctime>

namespace {

void mark(const char* what) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::printf("%02d:%02d:%02d.%06ld [INFO]     [empty] %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long>(now.tv_usec), what);
    std::fflush(stdout);
}

// Marks the first paint once the frame it belongs to is done, as the app's mark does.
class FirstPaint final : public QObject {
public:
    explicit FirstPaint(QWidget* window) : QObject(window), m_window(window) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_window && event->type() == QEvent::Paint) {
            m_window->removeEventFilter(this);
            QTimer::singleShot(0, this, []() { mark("first frame drawn"); });
        }
        return false;
    }

private:
    QWidget* m_window;
};

}  // namespace

int main(int argc, char** argv) {
    mark("main");
    int width = 1060;
    int height = 760;
    if (argc > 1 && std::sscanf(argv[1], "%dx%d", &width, &height) != 2) {
        std::fprintf(stderr, "usage: quil-empty-window [WIDTHxHEIGHT]\n");
        return 64;
    }
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("empty"));
    window.resize(width, height);
    new FirstPaint(&window);
    window.show();
    mark("ready");
    return QApplication::exec();
}
