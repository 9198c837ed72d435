/*
 * Drives the connection check's page and compares the text it shows with expected sentences and
 * figures. Most cases share one fixture: a press on the main button starts a measurement through
 * the home's state, the test then plays the backend by hand with report, finish or
 * failMeasurement, and the outcome is read back from the page. The reading lives in the state
 * rather than in the page, so a page can be closed and another opened in the middle of a
 * measurement. Separate cases cover number formatting and the dial's geometry, the latter by
 * rendering it. The last case runs the HTTP client against a scripted TLS origin.
 */
#include "app/quil/ui/home/home_speed_page.h"

#include "app/core/time/iso_time.h"
#include "app/quil/ui/home/home_detail_parts.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/golden_image.h"
#include "tests/support/home_state_rig.h"
#include "tests/support/event_loop_wait.h"
#include "tests/support/qt_printers.h"
#include "tests/support/support_form.h"
#include "tests/support/test_origin.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <vector>

namespace quil {
namespace {

using namespace std::chrono_literals;

// Serves both as the exception's message and as the expected status line, since a
// DiagnosticsException is shown word for word.
const QString kAlreadyRunning = QStringLiteral("Проверка уже выполняется.");

// Figures left out stay nullopt, which the page draws as a dash and not as zero:
// reading(CheckPhase::upload, 30.0, 5.0) shows "30,0 5,0" and a latency of "— мс".
SpeedReading reading(CheckPhase phase, std::optional<double> down = std::nullopt, std::optional<double> up = std::nullopt,
                     std::optional<double> latency = std::nullopt) {
    SpeedReading result;
    result.phase = phase;
    result.downloadMbps = down;
    result.uploadMbps = up;
    result.latencyMs = latency;
    return result;
}

// The connection check's body over the home's state, on the home's navigator.
class HomeSpeedPageTest : public ::testing::Test {
protected:
    HomeSpeedPageTest() { rig.start(); }

    // Each call builds a fresh page over the same state and points `page` at it, so a test can pop
    // one page and open another to see what the state kept. The paint comes before the return, so
    // callers can compare texts straight away.
    HomeSpeedPage* open() {
        page = new HomeSpeedPage(*rig.state);
        (void)rig.navigator->push(page, {QStringLiteral("/speed")});
        rig.paint();
        return page;
    }

    // The drain lets the work set off by the click run before the caller's next assertion; a bare
    // click() could be checked too early.
    void press(QPushButton* button) {
        button->click();
        test::FakeClock::drain();
    }

    // What the page shows, in one line: status | download upload | latency | button.
    QString shown() const {
        return page->statusLine()->text() + QStringLiteral(" | ") + page->dial()->downloadText() + QLatin1Char(' ') +
               page->dial()->uploadText() + QStringLiteral(" | ") + page->latencyValue()->text() +
               QStringLiteral(" | ") + page->mainButton()->text();
    }

    // Declared before the rig, so it is constructed first and destroyed last: the theme is still
    // installed while the rig is being torn down.
    const QuilThemeInstallation theme;
    test::HomeStateRig rig;
    // Not an owner. It is null until open() or a test sets it, and after a pop it must not be used
    // until the next page is assigned.
    HomeSpeedPage* page = nullptr;
};

// Rounding, not truncation: 93.46 with one decimal gives "93,5", and 42.6 with none gives "43". A
// measured 0.0 must read "0,0", distinct from the dash for no value, and 1234.56 gets no thousands
// separator.
TEST(HomeNumberTest, OneDecimalWithACommaByDefaultAndADashForNothing) {
    struct Case {
        std::optional<double> value;
        int decimals;
        const char* shown;
    };
    const Case cases[] = {
        {93.46, 1, "93,5"}, {12.0, 1, "12,0"}, {42.4, 0, "42"}, {42.6, 0, "43"},
        {std::nullopt, 1, "—"}, {std::nullopt, 0, "—"}, {0.0, 1, "0,0"}, {1234.56, 1, "1234,6"},
    };
    // The expected texts are UTF-8 bytes because the dash is not ASCII. In the failure message -1
    // stands for an empty value.
    for (const auto& c : cases) {
        EXPECT_EQ(QuilHomeState::number(c.value, c.decimals), QString::fromUtf8(c.shown))
            << (c.value ? *c.value : -1) << " with " << c.decimals;
    }
}

TEST_F(HomeSpeedPageTest, AMeasurementFromTheFirstLookToItsResult) {
    open();
    EXPECT_EQ(shown(), QStringLiteral("Готов к проверке | — — | — мс | Начать замер"));
    EXPECT_TRUE(page->routeNotice()->isHidden());
    EXPECT_TRUE(page->siteCheckButton()->isEnabled());

    // Taken before the press, so the later comparison shows that starting alone moves the
    // revision. Only growth is required, since one start may bump it more than once.
    const int revision = rig.state->detailRevision();
    press(page->mainButton());
    ASSERT_TRUE(rig.backend->measuring());
    EXPECT_TRUE(rig.state->measuring());
    EXPECT_GT(rig.state->detailRevision(), revision);
    EXPECT_EQ(shown(), QStringLiteral("Проверяем отклик… | — — | — мс | Остановить"));
    EXPECT_FALSE(page->siteCheckButton()->isEnabled());

    // A second start while measuring does nothing.
    test::runTask(rig.state->startCheck());
    // The count belongs to the backend, so it shows that the second start never got as far as
    // asking for a measurement.
    EXPECT_EQ(rig.backend->measures, 1);

    // Speeds keep one decimal and latency none, so 93.46 reads "93,5" and 42.4 reads "42". The
    // upload is still empty and stays a dash.
    rig.backend->report(reading(CheckPhase::download, 93.46, std::nullopt, 42.4));
    EXPECT_EQ(shown(), QStringLiteral("Измеряем загрузку… | 93,5 — | 42 мс | Остановить"));
    rig.backend->report(reading(CheckPhase::upload, 93.46, 12.0, 42.4));
    EXPECT_EQ(page->statusLine()->text(), QStringLiteral("Измеряем отдачу…"));
    rig.backend->report(reading(CheckPhase::services, 93.46, 12.0, 42.4));
    EXPECT_EQ(page->statusLine()->text(), QStringLiteral("Проверяем сервисы…"));

    SpeedReading done = reading(CheckPhase::done, 93.46, 12.0, 42.4);
    done.savedStatus = QStringLiteral("Результат сохранён в диагностике");
    done.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    rig.backend->finish(done);
    test::FakeClock::drain();
    EXPECT_FALSE(rig.state->measuring());
    EXPECT_EQ(shown(), QStringLiteral("Проверка завершена | 93,5 12,0 | 42 мс | Измерить ещё раз"));
    EXPECT_TRUE(page->siteCheckButton()->isEnabled());
    // The saved status and the id are the diagnostics' business, not this page's.
    EXPECT_FALSE(page->statusLine()->text().contains(done.savedStatus));

    // A message inside a finished reading takes the status line.
    press(page->mainButton());
    // Has a download only. The dashes expected below show that a new reading replaces the old one
    // whole: the 12,0 and 42 of the first run must not linger. The error text also wins over the
    // sentence for the partial phase.
    SpeedReading late = reading(CheckPhase::partial, 80.0);
    late.error = QStringLiteral("Проверка заняла слишком много времени.");
    rig.backend->finish(late);
    test::FakeClock::drain();
    EXPECT_EQ(shown(), QStringLiteral("Проверка заняла слишком много времени. | 80,0 — | — мс | Измерить ещё раз"));
}

TEST_F(HomeSpeedPageTest, TheMeasurementSamplesTheConnectionAndTheNoticeShowsAChangedRoute) {
    open();
    press(page->mainButton());
    ASSERT_EQ(rig.backend->contexts.size(), 1u);
    // A copy, so it still describes the disconnected moment when it is compared after the
    // connection comes up.
    const MeasurementContext first = rig.backend->contexts[0];
    EXPECT_EQ(first.mode, QuilHomeState::speedMode(rig.h.controller->selected()));
    EXPECT_FALSE(first.vpnConnected);
    // Nothing follows the colon because there is no connection time yet; once connected, the time
    // of connecting takes that place.
    EXPECT_EQ(first.routeKey, QStringLiteral("disconnected:"));

    rig.h.clock.advance(90s);
    rig.h.connect();
    // Asks for the context as a measurement started now would sample it, without starting another;
    // the first measurement is still running.
    const MeasurementContext now = rig.backend->context();
    ASSERT_TRUE(rig.h.controller->connectedAt().has_value());
    EXPECT_TRUE(now.vpnConnected);
    EXPECT_EQ(now.routeKey, QStringLiteral("connected:") + formatIsoUtc(*rig.h.controller->connectedAt()));
    // Z is the ISO 8601 mark for UTC, so the key does not depend on the machine's time zone.
    EXPECT_TRUE(now.routeKey.endsWith(QLatin1Char('Z'))) << now.routeKey.toStdString();
    EXPECT_FALSE(now.sameRoute(first));

    // The client notices the change and says so; the page shows the notice under the card.
    SpeedReading changed = reading(CheckPhase::upload, 50.0);
    // Set by hand, because this backend only passes on what it is given. The comparison of routes
    // by the client itself is covered by the last test.
    changed.routeChanged = true;
    rig.backend->report(changed);
    EXPECT_FALSE(page->routeNotice()->isHidden());
    EXPECT_EQ(page->routeNotice()->notice(),
              QStringLiteral("Во время проверки подключение изменилось. Для сравнения режимов повторите замер."));
    rig.backend->finish(changed);
    test::FakeClock::drain();
    EXPECT_FALSE(page->routeNotice()->isHidden()) << "the result keeps it";
}

TEST_F(HomeSpeedPageTest, StoppingByTheButtonByLeavingTheForegroundAndWithThePageClosed) {
    open();
    // The button.
    press(page->mainButton());
    rig.backend->report(reading(CheckPhase::download, 20.0));
    press(page->mainButton());
    // A stop must reach the backend, not just change the button. The figures reported so far stay
    // on the page: 20.0 remains "20,0" beside the stopped sentence.
    EXPECT_EQ(rig.backend->cancels, 1);
    EXPECT_EQ(shown(), QStringLiteral("Проверка остановлена | 20,0 — | — мс | Измерить ещё раз"));

    // The app going to the background.
    press(page->mainButton());
    rig.backend->report(reading(CheckPhase::upload, 30.0, 5.0));
    // No button is pressed here; the change of lifecycle alone has to end the measurement and keep
    // both speeds.
    rig.view.setLifecycle(AppLifecycleState::hidden);
    test::FakeClock::drain();
    EXPECT_FALSE(rig.state->measuring());
    EXPECT_EQ(shown(), QStringLiteral("Проверка остановлена | 30,0 5,0 | — мс | Измерить ещё раз"));
    // Back in the foreground before the third part starts its own measurement.
    rig.view.setLifecycle(AppLifecycleState::resumed);
    test::FakeClock::drain();

    // Progress that comes while no page is open still lands in the home's state, and a page
    // opened afterwards shows it.
    press(page->mainButton());
    rig.navigator->pop();
    test::FakeClock::drain();
    rig.backend->report(reading(CheckPhase::download, 70.0));
    // Read from the state, since the popped page is gone and `page` is stale until open() runs
    // again.
    EXPECT_EQ(rig.state->reading().downloadMbps, 70.0);
    rig.state->stopCheck();
    test::FakeClock::drain();
    // Nothing is reported after this, so the new page has to fill itself from the reading the
    // state already holds.
    open();
    EXPECT_EQ(shown(), QStringLiteral("Проверка остановлена | 70,0 — | — мс | Измерить ещё раз"));
}

// The last reading is the home's until the app quits, whatever the connection does after it: a
// switch of mode neither clears it nor marks it, and only the next measurement samples the new
// mode.
TEST_F(HomeSpeedPageTest, AReadingOutlivesASwitchOfModeUntilTheNextMeasurement) {
    const QString berlin =
        QStringLiteral("3510c1a94dbfef604a282c5a03a3b614535eb83bd8695ec1cbbac239a54692fe");
    rig.h.seed(berlin);
    rig.h.connect();
    open();
    press(page->mainButton());
    rig.backend->finish(reading(CheckPhase::done, 93.46, 12.0, 42.4));
    test::FakeClock::drain();
    ASSERT_EQ(rig.backend->contexts.size(), 1u);
    // The seeded selection is sampled as "unknown" and the smart mode below as "smart", so the two
    // contexts can be told apart.
    EXPECT_EQ(rig.backend->contexts[0].mode, QStringLiteral("unknown"));
    rig.navigator->pop();
    test::FakeClock::drain();

    // The selection is started but not finished; finishReconnect() completes it. The asserts that
    // follow make sure the switch really took place, otherwise an unchanged reading would prove
    // nothing.
    auto selection = rig.h.startHeldSelect(QuilLogicalModes::smartId);
    rig.h.finishReconnect();
    ASSERT_TRUE(selection.isReady());
    ASSERT_EQ(rig.h.controller->activeMode()->id(), QuilLogicalModes::smartId);
    ASSERT_EQ(rig.h.controller->state(), TunnelState::connected);

    open();
    EXPECT_EQ(shown(), QStringLiteral("Проверка завершена | 93,5 12,0 | 42 мс | Измерить ещё раз"));
    EXPECT_TRUE(page->routeNotice()->isHidden());
    press(page->mainButton());
    ASSERT_EQ(rig.backend->contexts.size(), 2u);
    EXPECT_EQ(rig.backend->contexts[1].mode, QStringLiteral("smart"));
    // Starting is what clears the old result: the figures kept through the switch turn to dashes
    // at the press.
    EXPECT_EQ(shown(), QStringLiteral("Проверяем отклик… | — — | — мс | Остановить"));
    // Ends the second measurement, so none is left running when the fixture is torn down.
    rig.backend->finish(reading(CheckPhase::done, 70.0, 10.0, 20.0));
    test::FakeClock::drain();
}

// Two kinds of failure, each at the start and midway. A DiagnosticsException shows its own
// message, while other errors such as "boom" or "io" are replaced by the general sentence and
// their text stays off the page.
TEST_F(HomeSpeedPageTest, AFailedMeasurementShowsItsSentenceAndNoNumbers) {
    struct Case {
        const char* name;
        ErrorPtr failure;
        bool afterProgress;
        QString status;
    };
    const Case cases[] = {
        {"refused at once", ErrorPtr::make(DiagnosticsException(kAlreadyRunning)), false, kAlreadyRunning},
        {"another failure at once", ErrorPtr::make(StateError(QStringLiteral("boom"))), false,
         QuilHomeState::kMeasureFailed},
        {"failed midway", ErrorPtr::make(DiagnosticsException(QStringLiteral("Не удалось сохранить проверку."))),
         true, QStringLiteral("Не удалось сохранить проверку.")},
        {"another failure midway", ErrorPtr::make(std::runtime_error("io")), true, QuilHomeState::kMeasureFailed},
    };
    open();
    for (const auto& c : cases) {
        if (c.afterProgress) {
            // Clears the failure left by an earlier case; with it still set, this measurement
            // would be refused at the press and there would be no progress to lose.
            rig.backend->measureFailure = {};
            press(page->mainButton());
            rig.backend->report(reading(CheckPhase::upload, 40.0, 10.0, 30.0));
            rig.backend->failMeasurement(c.failure);
        } else {
            // Must be set before the press, because the start itself is what fails.
            rig.backend->measureFailure = c.failure;
            press(page->mainButton());
        }
        test::FakeClock::drain();
        EXPECT_FALSE(rig.state->measuring()) << c.name;
        // Partial even though no number is shown: the 40, 10 and 30 reported midway are dropped as
        // well, so both ways of failing end in the same picture.
        EXPECT_EQ(rig.state->reading().phase, CheckPhase::partial) << c.name;
        EXPECT_FALSE(rig.state->reading().routeChanged) << c.name;
        EXPECT_EQ(shown(), c.status + QStringLiteral(" | — — | — мс | Измерить ещё раз")) << c.name;
    }
}

// The figures never meet the scale: at any value, width of number and size of dial, everything
// they draw lies inside the dial's inner ring (0.61 · R), which the scale's labels (at 0.69 · R)
// stand outside of.
TEST(SpeedDialViewTest, TheFiguresStayInsideTheInnerRingAtAnyValueAndSize) {
    const QuilThemeInstallation theme;
    const std::pair<std::optional<double>, std::optional<double>> values[] = {
        {std::nullopt, std::nullopt}, {342.4, 229.5}, {9.0, 0.4}, {99999.9, 88888.8}};
    for (const int width : {390, 320, 260, 200}) {
        for (const auto& [down, up] : values) {
            SCOPED_TRACE(QStringLiteral("%1 px, %2 / %3")
                             .arg(width)
                             .arg(down.value_or(-1))
                             .arg(up.value_or(-1))
                             .toStdString());
            SpeedDialView dial;
            dial.setReading(reading(CheckPhase::done, down, up));
            const QSize size(width, dial.heightForWidth(width));
            // First of two renderings. The second is made with the figures hidden, so the pixels
            // that differ are exactly those the figures draw, whatever their fonts and margins.
            const QImage drawn = test::renderWidget(dial, size);
            std::vector<QWidget*> figures;
            for (QWidget* child : dial.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                // The unit label stays visible in both pictures and so cancels out; it is not held
                // to the inner ring.
                if (child != dial.unitLabel()) {
                    figures.push_back(child);
                    child->hide();
                }
            }
            // Guards the method: with another direct child in the dial, the difference would no
            // longer be the two figures alone.
            ASSERT_EQ(figures.size(), 2u);
            const QImage bare = test::renderWidget(dial, size);

            const double side = dial.side();
            const QPointF centre(width / 2.0, side / 2.0);
            // R is 0.46 of the side. For a side of 200 that is 92, and the ring lies 56.12 pixels
            // from the centre.
            const double innerRing = 0.61 * 0.46 * side;
            double farthest = 0;
            int left = 0;
            int right = 0;
            for (int y = 0; y < size.height(); ++y) {
                for (int x = 0; x < size.width(); ++x) {
                    if (drawn.pixel(x, y) != bare.pixel(x, y)) {
                        // The half pixel measures from the middle of each pixel rather than its
                        // corner, in the same coordinates as the centre.
                        farthest = std::max(farthest, std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y()));
                        (x < centre.x() ? left : right) += 1;
                    }
                }
            }
            // Without these two checks a figure that is not drawn at all would leave the farthest
            // distance small and pass.
            EXPECT_GT(left, 0) << "the download figure is drawn";
            EXPECT_GT(right, 0) << "the upload figure is drawn";
            EXPECT_LT(farthest, innerRing);
        }
    }
}

// Set QUIL_HOME_PAGE_GRABS=<folder> to keep the pictures.
TEST_F(HomeSpeedPageTest, TheDialHoldsItsNumbersAndTheUnitWithinItsSquare) {
    const QByteArray grabs = qgetenv("QUIL_HOME_PAGE_GRABS");
    // Builds a page in a frame of the given size, points `page` at it and saves a picture if a
    // folder was set. The caller owns the returned frame and must delete it, which deletes the
    // page too.
    const auto keep = [&](const QString& name, QSize size) {
        auto* frame = new QWidget();
        // Lets show() polish and lay out the widgets without putting a window on the screen.
        frame->setAttribute(Qt::WA_DontShowOnScreen);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(24, 24, 24, 24);
        page = new HomeSpeedPage(*rig.state, frame);
        layout->addWidget(page);
        frame->resize(size);
        frame->show();
        test::FakeClock::drain();
        const QImage image = test::renderWidget(*frame, size);
        if (!grabs.isEmpty()) {
            image.save(QString::fromLocal8Bit(grabs) + QStringLiteral("/speed-") + name + QStringLiteral(".png"));
        }
        return frame;
    };
    struct Case {
        const char* name;
        QSize size;
    };
    const Case cases[] = {{"narrow", {360, 820}}, {"wide", {640, 900}}};
    for (const auto& c : cases) {
        auto* idle = keep(QStringLiteral("idle-") + QString::fromLatin1(c.name), c.size);
        SpeedDialView* dial = page->dial();
        const int side = dial->side();
        EXPECT_EQ(side, std::min(dial->width(), SpeedDialView::kMostSide)) << c.name;
        EXPECT_EQ(dial->height(), side) << c.name;
        // The square is centred across the dial and starts at its top, so on a wide page there is
        // empty room on both sides.
        const QRect square((dial->width() - side) / 2, 0, side, side);
        for (QWidget* child : dial->findChildren<QWidget*>()) {
            EXPECT_TRUE(square.contains(child->geometry()) || child == dial->unitLabel())
                << c.name << " " << child->metaObject()->className();
        }
        // QRect::bottom() is the last row inside the rectangle, hence the + 1 to get the edge.
        // With a side of 300 the label has to end at 219.
        EXPECT_EQ(dial->unitLabel()->geometry().bottom() + 1, qRound(side * 0.73)) << c.name;
        delete idle;
    }

    // The last page was deleted together with its frame, so the pointer is dropped before open()
    // sets a new one.
    page = nullptr;
    rig.state->updateDetail([]() {});
    // The finished reading is produced through a page on the navigator and remains in the state
    // after the pop. The page built by keep() below then shows it, changed route included.
    press(open()->mainButton());
    SpeedReading done = reading(CheckPhase::done, 93.46, 12.0, 42.4);
    done.routeChanged = true;
    rig.backend->finish(done);
    test::FakeClock::drain();
    rig.navigator->pop();
    delete keep(QStringLiteral("done"), {460, 900});
}

// A clock whose monotonic time moves on by `step` at every look, so the support client's transfers
// see time pass as on a real link. Timers stay with the FakeClock.
class SteppingClock final : public Clock {
public:
    // Keeps a reference, so the base clock must outlive this one.
    explicit SteppingClock(const test::FakeClock& base) : m_base(base) {}
    WallTime now() const override { return m_base.now(); }
    // Looking is what moves the time: with the base standing still, the first call returns base +
    // 250 µs and the second base + 500 µs. A transfer therefore has a duration above zero, which
    // its speed can be worked out from.
    MonoTime monotonicNow() const override {
        m_offset += std::chrono::microseconds(250);
        return m_base.monotonicNow() + m_offset;
    }

private:
    const test::FakeClock& m_base;
    // Mutable because the looks are const. It only grows, so the time never steps back while the
    // base does not.
    mutable std::chrono::microseconds m_offset{0};
};

// Uses its own rig and not the fixture, whose constructor starts the rig before a test could put
// another client in it.
TEST(HomeSpeedThroughTheSupportClientTest, AMeasurementEndsWholeOrPartialWhenTheConnectionChangedMeanwhile) {
    const QString host = QStringLiteral("api.quilvpn.example");
    test::TestOrigin origin(test::TestOrigin::Transport::tls, {host.toStdString()});
    origin.script("/support/", test::validSupportForm());
    origin.script("/support/ping", test::ScriptedReply::ok("ok"));
    origin.script("/support/speed/upload", test::ScriptedReply::ok("ok\n"));
    // Both cases get this 503, and the first is still expected to end as done, so a refusal here
    // does not make a result partial.
    origin.script("/support/measurements", test::ScriptedReply::withStatus(503));

    test::HomeStateRig rig;
    SteppingClock stepping(rig.view.clock);
    auto dependencies = test::supportClientDependencies(origin, host, rig.view.clock);
    // Only the client reads the stepping clock; the rig keeps the plain fake one.
    dependencies.clock = &stepping;
    const auto client = std::make_shared<HttpDiagnosticsBackend>(std::move(dependencies));
    // Set before start(), so that the state is built with this client.
    rig.diagnostics = client;
    QuilHomeState& state = rig.start();
    auto* page = new HomeSpeedPage(state);
    (void)rig.navigator->push(page, {QStringLiteral("/speed")});
    std::vector<CheckPhase> phases;
    // Notes a phase only when it differs from the last one noted, because the revision can move
    // several times within a phase. With the page as context, the connection ends when the page is
    // destroyed.
    QObject::connect(&state, &QuilHomeState::detailRevisionChanged, page, [&]() {
        if (phases.empty() || phases.back() != state.reading().phase) {
            phases.push_back(state.reading().phase);
        }
    });

    struct Case {
        const char* name;
        bool connectMeanwhile;
        CheckPhase phase;
        QString status;
    };
    const Case cases[] = {
        {"the same connection throughout", false, CheckPhase::done, QStringLiteral("Проверка завершена")},
        // Every number measured, but over two connections: not a whole result.
        {"connected meanwhile", true, CheckPhase::partial, QStringLiteral("Не все измерения прошли")},
    };
    for (const auto& c : cases) {
        // Each case has a gate of its own, so opening the first does not release the second case's
        // download.
        const std::string gate = c.name;
        test::ScriptedReply download =
            test::ScriptedReply::ok(std::string(HttpDiagnosticsBackend::kSpeedDownloadBytes, 'd'));
        download.contentType = "application/octet-stream";
        download.gate = gate;
        origin.script("/support/speed/download", download);
        // Hits add up over both cases, so the wait below looks for one more than before and not
        // for a fixed number.
        const int downloads = origin.hits("/support/speed/download");
        phases.clear();

        page->mainButton()->click();
        // Once the request has arrived, its reply is held at the gate and the measurement stands
        // still in the download phase. That gives a definite moment to connect in, after the route
        // was sampled and before the result.
        ASSERT_TRUE(test::spinUntil([&]() { return origin.hits("/support/speed/download") > downloads; })) << c.name;
        EXPECT_EQ(page->statusLine()->text(), QStringLiteral("Измеряем загрузку…")) << c.name;
        if (c.connectMeanwhile) {
            rig.h.connect();
        }
        origin.open(gate);
        ASSERT_TRUE(test::spinUntil([&]() { return !state.measuring(); })) << c.name;
        test::waitReady(client->syncHistory());

        const SpeedReading& result = state.reading();
        EXPECT_EQ(result.phase, c.phase) << c.name << ": " << (result.error ? result.error->toStdString() : "");
        EXPECT_EQ(result.routeChanged, c.connectMeanwhile) << c.name;
        // All three figures must be there in the second case too, which leaves the changed route
        // as the reason for its partial phase.
        ASSERT_TRUE(result.downloadMbps && result.uploadMbps && result.latencyMs) << c.name;
        EXPECT_EQ(page->statusLine()->text(), c.status) << c.name;
        // The speeds depend on how often the client looked at the clock, so the expected text is
        // formatted from the result instead of written out.
        EXPECT_EQ(page->dial()->downloadText(), QuilHomeState::number(result.downloadMbps)) << c.name;
        EXPECT_EQ(page->dial()->uploadText(), QuilHomeState::number(result.uploadMbps)) << c.name;
        EXPECT_EQ(page->latencyValue()->text(), QuilHomeState::number(result.latencyMs, 0) + QStringLiteral(" мс"));
        EXPECT_EQ(page->routeNotice()->isHidden(), !c.connectMeanwhile) << c.name;
        EXPECT_EQ(page->mainButton()->text(), QStringLiteral("Измерить ещё раз")) << c.name;
        ASSERT_FALSE(phases.empty()) << c.name;
        // Holds for the second run as well because the list was cleared before the click. The
        // middle phases are not listed in full; only the start and the presence of an upload are
        // required.
        EXPECT_EQ(phases.front(), CheckPhase::ping) << c.name;
        EXPECT_NE(std::find(phases.begin(), phases.end(), CheckPhase::upload), phases.end()) << c.name;
    }
}

}  // namespace
}  // namespace quil
