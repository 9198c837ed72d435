/*
 * Opens the diagnostics page of a report over an activated controller and checks its parts, its
 * tree of sections, copying, rereading and layout. The page sits in a navigator inside a shown
 * window, because its first read of the details waits for its first paint. Data goes from the fake
 * service through the controller into the page's state, and the helpers read it back from widgets
 * found by object name. Details to be replaced and steps to be held or failed must be set before
 * the read they concern, and queued work needs settle() before its effect can be checked.
 */
#include "app/quil/ui/black_box_report_page.h"

#include "app/features/root/root_navigator.h"
#include "app/quil/domain/black_box_controller.h"
#include "app/quil/domain/black_box_export.h"
#include "app/quil/domain/black_box_hypothesis.h"
#include "app/quil/ui/black_box_page.h"
#include "app/quil/ui/diagnostic_node.h"
#include "app/quil/ui/report_detail_format.h"
#include "app/quil/ui/theme/quil_theme_installation.h"
#include "tests/support/fake_black_box_backend.h"
#include "tests/support/fake_black_box_push.h"
#include "tests/support/fake_black_box_store.h"
#include "tests/support/fake_clipboard.h"
#include "tests/support/qt_printers.h"
#include "tests/support/recording_url_launcher.h"
#include "tests/support/report_detail_fixtures.h"
#include "tests/support/view_test_environment.h"
#include "tests/support/zone_scope.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace quil {
namespace {

using test::FakeBlackBoxBackend;
using test::FakeClock;
using BackendOp = FakeBlackBoxBackend::Op;

QCoro::Task<QString> installedBuild() {
    co_return QStringLiteral("1.4.0+88");
}

// The console activated over a fake service holding the three fixture reports and their
// details, a navigator in a shown window with a home page under the report page, and the
// services of the page over fakes.
class ReportDetailTest : public ::testing::Test {
protected:
    ReportDetailTest() {
        // Three reports in one page of ten, their details stored by id, so that any of them can be
        // opened at once. A test that needs other details replaces the entry.
        backend->reports = {test::clientReport(), test::serverReport(), test::bareReport()};
        backend->pageSize = 10;
        backend->details.emplace(test::clientReport().id, test::clientReportDetails());
        backend->details.emplace(test::serverReport().id, test::serverReportDetails());
        backend->details.emplace(test::bareReport().id, test::bareReportDetails());
        m_window.resize(720, 1000);
        auto* layout = new QVBoxLayout(&m_window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(navigator);
        navigator->setHome(new QWidget);
        m_window.show();
    }
    // Runs before any member is destroyed, so held reads finish while the window, the page and the
    // controller still exist.
    ~ReportDetailTest() override {
        backend->steps.releaseAll();
        settle();
    }

    // Goes the whole way a user does: the controller starts with an empty store and then gets a
    // code of four digits. Each step is settled before the next, and the results are dropped since
    // activated() tells the outcome.
    void activate() {
        (void)controller->initialize();
        settle();
        (void)controller->activate(QStringLiteral("1234"));
        settle();
        ASSERT_TRUE(controller->activated());
    }

    // Pushes the page for `id` as the console does, and lets it paint and read.
    ReportDetail* open(const QString& id) {
        auto* page = new ReportDetail(controller, id, services());
        (void)navigator->push(page, {QString::fromLatin1(ReportDetail::kRouteName)});
        // The paint and the read happen in here, so a step to be held or failed has to be named
        // before open() is called.
        settle();
        return page;
    }

    // The page gets the same fakes that the tests look into, and the clock of the environment,
    // which they move by hand.
    ReportDetailServices services() {
        return ReportDetailServices{.environment = env.environment,
                                    .clipboard = clipboard,
                                    .launcher = launcher,
                                    .clock = &env.clock};
    }

    // Runs posted work and paints until nothing is left.
    static void settle() {
        // Drained work can ask for a paint, and a paint can queue more work, so the two take
        // turns. Eight rounds are a fixed bound and not a test for idleness: a longer chain would
        // be left unfinished.
        for (int turn = 0; turn < 8; ++turn) {
            FakeClock::drain();
            QApplication::processEvents();
        }
    }

    // Declared first and so destroyed last: the navigator and the page's services are given a
    // pointer to its clock.
    test::ViewTestEnvironment env;
    QuilThemeInstallation installed;
    std::shared_ptr<FakeBlackBoxBackend> backend = std::make_shared<FakeBlackBoxBackend>();
    std::shared_ptr<BlackBoxController> controller = std::make_shared<BlackBoxController>(
        backend, [] { return installedBuild(); }, std::make_shared<test::FakeBlackBoxStore>(),
        std::make_shared<test::FakeBlackBoxPush>());
    std::shared_ptr<test::FakeClipboard> clipboard = std::make_shared<test::FakeClipboard>();
    std::shared_ptr<test::RecordingUrlLauncher> launcher =
        std::make_shared<test::RecordingUrlLauncher>();

private:
    // Declared after the controller and the fakes, so the window and the pages in it are destroyed
    // before them.
    QWidget m_window;

protected:
    // Created without a parent and then owned by m_window, which becomes its parent when the
    // constructor adds it to the layout; nothing here deletes it.
    RootNavigator* navigator = new RootNavigator(nullptr, &env.clock);
};

// Texts of the page's visible labels named `key`, in their order on the page.
QStringList visibleTexts(QWidget* page, const char* key) {
    QStringList texts;
    for (auto* label : page->findChildren<QLabel*>(QString::fromLatin1(key))) {
        if (label->isVisibleTo(page)) {
            texts << label->text();
        }
    }
    return texts;
}

void click(QWidget* target) {
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    for (const auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, target->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    }
}

void press(QWidget* target, Qt::Key key) {
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
}

bool shows(QWidget* page, const char* key) {
    auto* widget = page->findChild<QWidget*>(QString::fromLatin1(key));
    return widget && widget->isVisibleTo(page);
}

// Reads label and value back from the widgets as pairs, so they can be compared with what
// summaryFacts() computes. Pass a smaller widget to get the facts under it alone.
std::vector<SummaryFact> shownFacts(QWidget* page) {
    std::vector<SummaryFact> facts;
    for (auto* cell : page->findChildren<QWidget*>(QStringLiteral("fact"))) {
        if (cell->isVisibleTo(page)) {
            facts.push_back({cell->findChild<QLabel*>(QStringLiteral("fact-label"))->text(),
                             cell->findChild<QLabel*>(QStringLiteral("fact-value"))->text()});
        }
    }
    return facts;
}

QStringList titles(const std::vector<DiagnosticNode*>& nodes) {
    QStringList out;
    for (const DiagnosticNode* node : nodes) {
        // One line per node, for example "Сеть | Полей: 5", so title, subtitle and order are
        // checked in one comparison.
        out << node->title() + QStringLiteral(" | ") + node->subtitle();
    }
    return out;
}

DiagnosticNode* child(DiagnosticNode* node, const QString& title) {
    // Looks at the direct children that have widgets; a row outside the built range isn't found,
    // nor are those of a folded branch.
    for (DiagnosticNode* built : node->builtChildren()) {
        if (built->title() == title) {
            return built;
        }
    }
    return nullptr;
}

QString title(QWidget* page) {
    return page->findChild<QLabel*>(QStringLiteral("title"))->text();
}

QToolButton* refresh(QWidget* page) {
    return page->findChild<QToolButton*>(QStringLiteral("refresh"));
}

// The page's parts that are shown, top to bottom.
QStringList shownParts(QWidget* page) {
    static const char* const parts[] = {
        "kind-tag",       "reporter-name",    "report-title",   "metadata",
        "report-id",      "hypothesis",       "detail-error",   "retry",
        "summary",        "missing",          "no-diagnostics", "message",
        "server-summary", "tree-heading",     "reloading",      "redacted",
        "truncated",      "diagnostic-roots", "copy",           "copy-note",
    };
    // Positions are measured in the page's coordinates, so parts with different parents can be
    // compared.
    std::vector<std::pair<int, QString>> shown;
    for (const char* part : parts) {
        auto* widget = page->findChild<QWidget*>(QString::fromLatin1(part));
        if (widget && widget->isVisibleTo(page)) {
            shown.emplace_back(widget->mapTo(page, QPoint(0, 0)).y(), QString::fromLatin1(part));
        }
    }
    // Stable, so parts at the same height keep the order of the list above; tests can then rely on
    // one sequence.
    std::ranges::stable_sort(shown, {}, &std::pair<int, QString>::first);
    QStringList names;
    for (const auto& [y, name] : shown) {
        names << name;
    }
    return names;
}

TEST_F(ReportDetailTest, ShowsAClientReportPartByPart) {
    // Fixes the local time three hours ahead of UTC; the date and time in the metadata line depend
    // on it.
    const test::ZoneScope zone("MSK-3");
    activate();
    auto* page = open(test::clientReport().id);
    const BlackBoxReportDetails details = test::clientReportDetails();

    EXPECT_EQ(title(page), QStringLiteral("Ошибка"));
    EXPECT_TRUE(refresh(page)->isVisibleTo(page));
    EXPECT_TRUE(refresh(page)->isEnabled());
    // The parts not named here, such as an error, a retry or missing items, must be hidden: the
    // comparison covers the whole list of parts.
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "reporter-name", "report-title", "metadata", "report-id",
                           "hypothesis", "summary", "message", "tree-heading", "redacted",
                           "diagnostic-roots", "copy", "copy-note"}));
    EXPECT_EQ(visibleTexts(page, "reporter-note"),
              QStringList{QStringLiteral("из чата поддержки")});
    EXPECT_EQ(visibleTexts(page, "report-id"),
              QStringList{QStringLiteral("ID: ") + details.report.id});
    EXPECT_EQ(visibleTexts(page, "metadata"),
              QStringList{QStringLiteral("05.03.2026 · 09:08 · macos · 1.4.0+88")});
    EXPECT_EQ(visibleTexts(page, "hypothesis-text"),
              QStringList{blackBoxHypothesis(details.report, &details)});
    EXPECT_FALSE(shows(page, "refining"));
    // The expected facts come from the same function over the fixture, so this checks that the
    // page shows them all in order and not how they are worked out.
    EXPECT_EQ(shownFacts(page), summaryFacts(details));
    EXPECT_TRUE(shows(page, "stored-measurement"));
    EXPECT_EQ(visibleTexts(page, "description"), QStringList{details.report.description});
    EXPECT_EQ(titles(page->view()->rootNodes()),
              (QStringList{"Приложение | Полей: 4", "Сеть | Полей: 5", "Устройство | Полей: 4",
                           "События | Полей: 7", "Замеры | Полей: 2"}));
    for (DiagnosticNode* root : page->view()->rootNodes()) {
        EXPECT_TRUE(root->isRoot());
        EXPECT_FALSE(root->isExpanded());
        EXPECT_EQ(root->childCount(), 0) << "a collapsed branch holds no children";
    }
    EXPECT_EQ(backend->count(BackendOp::detail), 1u) << "read once, after the first paint";
}

TEST_F(ReportDetailTest, ShowsTheServiceRoutesOfAServerReportFoldedAndNoMissingItems) {
    const test::ZoneScope zone("MSK-3");
    activate();
    auto* page = open(test::serverReport().id);
    ReportDetailView* view = page->view();

    EXPECT_EQ(title(page), QStringLiteral("Сервер"));
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "report-title", "metadata", "report-id", "hypothesis",
                           "summary", "message", "server-summary", "tree-heading", "truncated",
                           "diagnostic-roots", "copy", "copy-note"}))
        << "no missing items for a server report, though it stores no version, device or "
           "measurement";
    EXPECT_EQ(visibleTexts(page, "description"),
              QStringList{QStringLiteral("Описание не приложено.")});
    EXPECT_FALSE(view->serverSummaryExpanded());
    EXPECT_FALSE(shows(page, "server-summary-rows"));

    // Unfolds through the view first, to look at the rows; the header's own handling is tried
    // further down.
    view->setServerSummaryExpanded(true);
    auto* rows = page->findChild<QWidget*>(QStringLiteral("server-summary-rows"));
    const auto shown = shownFacts(rows);
    // 17 facts in five groups. By this sum the third group begins at index 1 + 2 = 3 and the
    // fourth at 1 + 2 + 3 = 6, which are the two looked at below.
    ASSERT_EQ(shown.size(), 1u + 2 + 3 + 3 + 8);
    EXPECT_EQ(shown[3],
              (SummaryFact{QStringLiteral("Остальной интернет"), QStringLiteral("Германия 1")}));
    EXPECT_EQ(shown[6], (SummaryFact{QStringLiteral("Проверка: ChatGPT"),
                                     QStringLiteral("HTTP 200 · 412 мс")}));
    EXPECT_EQ(shown.back(), (SummaryFact{QStringLiteral("05.03 · 09:00:41 · Остальной интернет"),
                                         QStringLiteral("Германия 1")}));
    EXPECT_EQ(visibleTexts(rows, "history-note"),
              QStringList{QStringLiteral(
                  "Полная сохранённая история — в разделе «Состояние сервера» ниже.")});

    // Unfolded by a click on its header, folded again by Space.
    view->setServerSummaryExpanded(false);
    auto* header = page->findChild<QWidget*>(QStringLiteral("server-summary-header"));
    click(header);
    EXPECT_TRUE(view->serverSummaryExpanded());
    press(header, Qt::Key_Space);
    EXPECT_FALSE(view->serverSummaryExpanded());
}

TEST_F(ReportDetailTest, AReportWithoutSectionsSaysSoUnlessItIsBeingRead) {
    activate();
    auto* page = open(test::bareReport().id);
    EXPECT_EQ(title(page), QStringLiteral("Обращение"));
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "report-title", "metadata", "report-id", "hypothesis",
                           "no-diagnostics", "message", "tree-heading", "copy", "copy-note"}))
        << "no missing line without sections, no summary without facts";

    // Named before the click, so the reload hangs and the page can be seen while reading.
    backend->steps.holdNext(BackendOp::detail);
    refresh(page)->click();
    settle();
    EXPECT_FALSE(refresh(page)->isEnabled());
    // The reloading bar takes the place of the line about absent diagnostics; copy stays, as the
    // earlier details are still held.
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "report-title", "metadata", "report-id", "hypothesis",
                           "message", "tree-heading", "reloading", "copy", "copy-note"}));
    EXPECT_FALSE(shows(page, "refining")) << "details are held";
    EXPECT_EQ(page->findChild<QProgressBar*>(QStringLiteral("reloading"))->accessibleName(),
              QStringLiteral("Загрузка диагностики"));
    backend->steps.release(BackendOp::detail);
    settle();
    EXPECT_TRUE(shows(page, "no-diagnostics"));
    EXPECT_FALSE(shows(page, "reloading"));
}

TEST_F(ReportDetailTest, TheFirstReadRefinesTheCauseFromTheListedReport) {
    activate();
    // With the first read held, all the page has is the report from the console's list.
    backend->steps.holdNext(BackendOp::detail);
    auto* page = open(test::clientReport().id);
    EXPECT_EQ(title(page), QStringLiteral("Ошибка"));
    EXPECT_FALSE(refresh(page)->isEnabled());
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "reporter-name", "report-title", "metadata", "report-id",
                           "hypothesis", "message", "tree-heading"}));
    EXPECT_TRUE(shows(page, "refining"));
    EXPECT_EQ(page->findChild<QProgressBar*>(QStringLiteral("refining"))->accessibleName(),
              QStringLiteral("Уточнение причины"));
    // No details are passed, so this is the guess from the listed report alone; it may change once
    // they arrive.
    EXPECT_EQ(visibleTexts(page, "hypothesis-text"),
              QStringList{blackBoxHypothesis(test::clientReport(), nullptr)});

    backend->steps.release(BackendOp::detail);
    settle();
    EXPECT_FALSE(shows(page, "refining"));
    EXPECT_EQ(page->view()->rootNodes().size(), 5u);
}

TEST_F(ReportDetailTest, AnUnknownReportOrALostGrantShowsOnlyThatItIsUnavailable) {
    activate();
    auto* page = open(QStringLiteral("f:00000000beef"));
    EXPECT_EQ(title(page), QStringLiteral("Диагностика"));
    EXPECT_FALSE(refresh(page)->isVisibleTo(page));
    EXPECT_EQ(visibleTexts(page, "unknown-report"),
              QStringList{
                  QStringLiteral("Обращение недоступно. Вернитесь к списку и проверьте доступ.")});
    EXPECT_TRUE(shownParts(page).isEmpty());

    navigator->pop();
    page = open(test::clientReport().id);
    ASSERT_FALSE(page->view()->rootNodes().empty());
    // The page isn't told of the loss: it learns of it when the next read is refused and the
    // controller drops its activation.
    backend->revokeAll();
    refresh(page)->click();
    settle();
    ASSERT_FALSE(controller->activated());
    EXPECT_EQ(title(page), QStringLiteral("Диагностика"));
    EXPECT_TRUE(shows(page, "unknown-report"));
    EXPECT_TRUE(shownParts(page).isEmpty());
}

TEST_F(ReportDetailTest, AFailedReadShowsTheErrorAboveWhatWasHeldAndRetries) {
    activate();
    // Set before open(), so the very first read is the one that fails.
    backend->steps.failNext(BackendOp::detail,
                            BlackBoxException(QStringLiteral("Сервис временно недоступен.")));
    auto* page = open(test::clientReport().id);
    EXPECT_EQ(visibleTexts(page, "detail-error"),
              QStringList{QStringLiteral("Сервис временно недоступен.")});
    // Nothing was held yet, so the error stands on a page without summary, tree and copy button.
    EXPECT_EQ(shownParts(page),
              (QStringList{"kind-tag", "reporter-name", "report-title", "metadata", "report-id",
                           "hypothesis", "detail-error", "retry", "message", "tree-heading"}));

    backend->steps.holdNext(BackendOp::detail);
    auto* retry = page->findChild<QPushButton*>(QStringLiteral("retry"));
    retry->click();
    settle();
    EXPECT_FALSE(retry->isEnabled()) << "while the read runs";
    backend->steps.release(BackendOp::detail);
    settle();
    EXPECT_FALSE(shows(page, "detail-error"));
    EXPECT_EQ(page->view()->rootNodes().size(), 5u);

    // A failed reload keeps the details on the page under the error.
    backend->steps.failNext(BackendOp::detail,
                            BlackBoxException(QStringLiteral("Сервис временно недоступен.")));
    refresh(page)->click();
    settle();
    EXPECT_TRUE(shows(page, "detail-error"));
    EXPECT_TRUE(shows(page, "summary"));
    EXPECT_EQ(page->view()->rootNodes().size(), 5u);
    // The failed first read, the retry and the failed reload: three calls, so a failure isn't
    // repeated by itself.
    EXPECT_EQ(backend->count(BackendOp::detail), 3u);
}

TEST_F(ReportDetailTest, BranchesUnfoldTheirEntriesAndFoldThemAway) {
    activate();
    auto* page = open(test::clientReport().id);
    DiagnosticNode* client = page->view()->rootNode(QStringLiteral("client"));
    ASSERT_TRUE(client);

    client->setExpanded(true);
    settle();
    EXPECT_EQ(titles(client->builtChildren()),
              (QStringList{"Статус | sent", "Версия приложения | 1.4.0+88",
                           "Снимок при отправке | Полей: 7",
                           "Последние события этого приложения | Полей: 2"}));
    for (DiagnosticNode* node : client->builtChildren()) {
        EXPECT_FALSE(node->isRoot());
        EXPECT_EQ(node->depth(), 1);
    }
    // Each level has to be unfolded and settled before the next can be found, as child() sees
    // built rows alone.
    DiagnosticNode* events = child(client, QStringLiteral("Последние события этого приложения"));
    ASSERT_TRUE(events);
    events->setExpanded(true);
    settle();
    EXPECT_EQ(titles(events->builtChildren()),
              (QStringList{"Запись 1 | Полей: 2", "Запись 2 | Полей: 3"}));
    DiagnosticNode* second = child(events, QStringLiteral("Запись 2"));
    second->setExpanded(true);
    settle();
    EXPECT_EQ(titles(second->builtChildren()),
              (QStringList{"Событие | connectFailed", "Время | 2026-03-05T06:07:30.000Z",
                           "Этап сбоя VPN | coreStart"}));

    // Folding drops the children; unfolding again builds them anew, folded.
    client->setExpanded(false);
    // The children are gone at once, without settling; `events` and `second` must not be used
    // after this.
    EXPECT_EQ(client->childCount(), 0);
    EXPECT_TRUE(client->builtChildren().empty());
    client->setExpanded(true);
    settle();
    // Found anew: this is another node, and the unfolded state of the old one is not carried over.
    events = child(client, QStringLiteral("Последние события этого приложения"));
    ASSERT_TRUE(events);
    EXPECT_FALSE(events->isExpanded());
    EXPECT_EQ(events->childCount(), 0);

    // A click on the header and Enter fold and unfold.
    click(client->findChild<QWidget*>(QStringLiteral("diagnostic-header")));
    EXPECT_FALSE(client->isExpanded());
    press(client->findChild<QWidget*>(QStringLiteral("diagnostic-header")), Qt::Key_Return);
    EXPECT_TRUE(client->isExpanded());
}

TEST_F(ReportDetailTest, EmptyBranchesHaveNothingToUnfoldAndLeavesShowEmptyTexts) {
    const BlackBoxReport report = test::bareReport();
    // Replaces the fixture's details before activation, so the read brings one empty section and
    // one with a mix of empty and plain values.
    backend->details[report.id] = BlackBoxReportDetails{
        .report = report,
        .sections = {test::section("empty", "Пусто", nlohmann::ordered_json::object()),
                     test::section("values", "Значения",
                                   {{"description", ""},
                                    {"nothing", nullptr},
                                    {"list", nlohmann::ordered_json::array()},
                                    {"physical_memory_mb", 1024},
                                    {"vpn_connected", true}})}};
    activate();
    auto* page = open(report.id);
    DiagnosticNode* empty = page->view()->rootNode(QStringLiteral("empty"));
    EXPECT_EQ(empty->subtitle(), QStringLiteral("Нет данных"));
    empty->setExpanded(true);
    // Asking an empty branch to unfold has no effect, and it shows no chevron.
    EXPECT_FALSE(empty->isExpanded());
    EXPECT_FALSE(
        empty->findChild<QWidget*>(QStringLiteral("diagnostic-chevron"))->isVisibleTo(empty));

    DiagnosticNode* values = page->view()->rootNode(QStringLiteral("values"));
    values->setExpanded(true);
    settle();
    // An empty text, null and an empty list each get words of their own. 1024 units of 1,048,576
    // bytes are 1073.7 million bytes, hence the memory line; a key without a known label is shown
    // as it is.
    EXPECT_EQ(
        titles(values->builtChildren()),
        (QStringList{"Описание | Пустое значение", "nothing | Не передано", "list | Нет данных",
                     "Оперативная память | 1073.7 МБ", "VPN был подключён | Да"}));
    EXPECT_EQ(visibleTexts(values, "diagnostic-value").first(), QStringLiteral("Пустое значение"));
}

TEST_F(ReportDetailTest, SectionRootsKeepTheirStateAcrossRebuildsAndReloads) {
    activate();
    auto* page = open(test::clientReport().id);
    DiagnosticNode* client = page->view()->rootNode(QStringLiteral("client"));
    client->setExpanded(true);
    settle();
    DiagnosticNode* snapshot = child(client, QStringLiteral("Снимок при отправке"));
    // Two levels are unfolded, to tell later what survives: the root's state is kept by section,
    // that of the nodes below belongs to the tree.
    snapshot->setExpanded(true);
    page->view()->setServerSummaryExpanded(true);

    // A notification that changes nothing of the details keeps every node as it is.
    (void)controller->refresh();
    settle();
    // The same pointer and not just an equal node: rebuilding would lose the unfolded branches
    // below.
    EXPECT_EQ(page->view()->rootNode(QStringLiteral("client")), client);
    EXPECT_TRUE(snapshot->isExpanded());

    // A reload that brings new trees keeps each section's root unfolded by its id, and drops a
    // section that is gone.
    BlackBoxReportDetails reloaded = test::clientReportDetails();
    // Of five sections the second goes, then the first moves to the end: 1 2 3 4 5 becomes 1 3 4 5
    // and then 3 4 5 1.
    reloaded.sections.erase(reloaded.sections.begin() + 1);
    std::rotate(reloaded.sections.begin(), reloaded.sections.begin() + 1, reloaded.sections.end());
    backend->details[test::clientReport().id] = reloaded;
    refresh(page)->click();
    settle();
    const auto roots = page->view()->rootNodes();
    EXPECT_EQ(titles(roots), (QStringList{"Устройство | Полей: 4", "События | Полей: 7",
                                          "Замеры | Полей: 2", "Приложение | Полей: 4"}));
    EXPECT_TRUE(roots.back()->isExpanded());
    // The node shows the new tree, so it didn't stay unfolded by keeping the old one.
    EXPECT_EQ(roots.back()->tree(), reloaded.sections.back().tree());
    EXPECT_FALSE(child(roots.back(), QStringLiteral("Снимок при отправке"))->isExpanded())
        << "below the root, a new tree starts folded";
    EXPECT_FALSE(roots.front()->isExpanded());
}

TEST_F(ReportDetailTest, CopiesTheExportOfTheShownDetailsOnly) {
    activate();
    auto* page = open(test::clientReport().id);
    auto* copy = page->findChild<QPushButton*>(QStringLiteral("copy"));
    copy->click();
    ASSERT_EQ(clipboard->writes.size(), 1);
    // The export is made with the page's clock, so the same clock gives the same text here.
    EXPECT_EQ(clipboard->writes.first(),
              exportBlackBoxDiagnostics(test::clientReportDetails(), env.clock));
    EXPECT_EQ(navigator->message(), QStringLiteral("Диагностика скопирована"));
    env.clock.advance(std::chrono::seconds(4));
    EXPECT_TRUE(navigator->message().isEmpty()) << "shown for 4 s";

    clipboard->failWrites = true;
    copy->click();
    EXPECT_EQ(navigator->message(), QStringLiteral("Не удалось скопировать диагностику"));
    // Lets the failure message expire, so that the checks below for no message mean something.
    env.clock.advance(std::chrono::seconds(4));
    clipboard->failWrites = false;

    // Copy pressed with details that a reload has since replaced: nothing is copied or said.
    const ReportDetailState stale{.report = test::clientReport(),
                                  .details = test::clientReportDetails()};
    // Puts details into the view that aren't the ones the controller holds, past the page. The
    // copy button is there, but copying must find them outdated.
    page->view()->setState(stale);
    copy->click();
    EXPECT_EQ(clipboard->writes.size(), 1);
    EXPECT_TRUE(navigator->message().isEmpty());

    // Nor once access is gone.
    refresh(page)->click();
    settle();
    // The reload just before puts the page back to its normal state; now access is lost and the
    // next reload finds out.
    backend->revokeAll();
    refresh(page)->click();
    settle();
    page->view()->setState(stale);
    page->copy();
    EXPECT_EQ(clipboard->writes.size(), 1);
    EXPECT_TRUE(navigator->message().isEmpty());
}

TEST_F(ReportDetailTest, ReadsAgainWhenTheAppReturnsWhileTheConsoleIsActivated) {
    activate();
    auto* page = open(test::clientReport().id);
    ASSERT_EQ(backend->count(BackendOp::detail), 1u);
    // Away and back while the details are held: the return reads them again all the same.
    env.setLifecycle(AppLifecycleState::paused);
    env.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(backend->count(BackendOp::detail), 2u) << "forced past the cache";

    backend->revokeAll();
    refresh(page)->click();
    settle();
    ASSERT_FALSE(controller->activated());
    // Taken after the refused reload, so whatever that added is left out; from here on the number
    // must stand still.
    const std::size_t reads = backend->count(BackendOp::detail);
    env.setLifecycle(AppLifecycleState::hidden);
    env.setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(backend->count(BackendOp::detail), reads);

    // A page closed before its first paint reads nothing.
    auto* closed = new ReportDetail(controller, test::serverReport().id, services());
    // Deleted without settling in between and without being pushed, so it has not been painted and
    // no read was started.
    delete closed;
    settle();
    EXPECT_EQ(backend->count(BackendOp::detail), reads);
}

TEST_F(ReportDetailTest, TheSummaryTakesTwoColumnsWhenWideAndTextIsNotEnlarged) {
    activate();
    auto* page = open(test::clientReport().id);
    // Settles first, as a change of scale or width may take effect through queued work, and finds
    // the cells again each time. Two cells at the same height mean two columns.
    const auto columns = [&] {
        settle();
        const auto cells = page->findChildren<QWidget*>(QStringLiteral("fact"));
        return cells.size() > 1 && cells[0]->y() == cells[1]->y() ? 2 : 1;
    };
    EXPECT_EQ(columns(), 2);
    const auto cells = page->findChildren<QWidget*>(QStringLiteral("fact"));
    EXPECT_EQ(cells[1]->x() - (cells[0]->x() + cells[0]->width()), 14);
    EXPECT_EQ(cells[0]->width(), cells[1]->width());

    // The two scales lie close on either side of the limit where the summary gives up its second
    // column.
    env.setTextScale(1.28);  // 14 becomes 17.92
    EXPECT_EQ(columns(), 2);
    env.setTextScale(1.3);  // 14 becomes 18.2
    EXPECT_EQ(columns(), 1);
    env.setTextScale(1.0);
    // Back at the normal scale, so the narrow window below is the one reason left for a single
    // column.
    EXPECT_EQ(columns(), 2);
    page->window()->resize(330, 1000);  // the panel's content is under 300 wide
    EXPECT_EQ(columns(), 1);
}

TEST_F(ReportDetailTest, ALargeBranchBuildsOnlyTheRowsNearTheVisibleArea) {
    nlohmann::ordered_json flat = nlohmann::ordered_json::object();
    for (int i = 0; i < 5000; ++i) {
        // Numbers padded to four digits. Every hundredth entry, where i % 100 is 99, is an object
        // that can be unfolded; 4999, the last one, is among them and is used below.
        flat[QStringLiteral("key_%1").arg(i, 4, 10, QLatin1Char('0')).toStdString()] =
            i % 100 == 99 ? nlohmann::ordered_json{{"nested", i}} : nlohmann::ordered_json(i);
    }
    const BlackBoxReport report = test::bareReport();
    backend->details[report.id] = BlackBoxReportDetails{
        .report = report, .sections = {test::section("flat", "Плоский раздел", flat)}};
    activate();
    auto* page = open(report.id);
    DiagnosticNode* root = page->view()->rootNode(QStringLiteral("flat"));
    root->setExpanded(true);
    settle();
    // Labels in the order of the built rows; these keys have no known name, so the label is the
    // key.
    const auto builtKeys = [&] {
        QStringList keys;
        for (DiagnosticNode* node : root->builtChildren()) {
            keys << node->label();
        }
        return keys;
    };
    // Counts the entries of the tree, while builtChildren() gives the rows that have widgets.
    EXPECT_EQ(root->childCount(), 5000);
    QStringList built = builtKeys();
    EXPECT_GT(built.size(), 20) << "the visible area and 2400 px below it";
    EXPECT_LT(built.size(), 200);
    EXPECT_EQ(built.first(), QStringLiteral("key_0000"));

    // Scrolled to the end: the last rows are built, the first are gone again.
    QScrollBar* scroll = page->view()->scrollArea()->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    settle();
    // Repeated, because rows built on the first jump replace estimated heights with measured ones,
    // which can move the end of the range.
    scroll->setValue(scroll->maximum());
    settle();
    built = builtKeys();
    EXPECT_EQ(built.last(), QStringLiteral("key_4999"));
    EXPECT_FALSE(built.contains(QStringLiteral("key_0000")));
    EXPECT_LT(built.size(), 200);

    // An unfolded row is kept while far away, with its state.
    DiagnosticNode* nested = child(root, QStringLiteral("key_4999"));
    ASSERT_TRUE(nested);
    // This row sits at the far end when the list goes back to the top; being unfolded is what
    // spares it.
    nested->setExpanded(true);
    scroll->setValue(0);
    settle();
    built = builtKeys();
    EXPECT_EQ(built.first(), QStringLiteral("key_0000"));
    EXPECT_TRUE(built.contains(QStringLiteral("key_4999")));
    EXPECT_TRUE(nested->isExpanded());
    EXPECT_LT(built.size(), 200);

    // Rows sit one under another in their order, whether measured or estimated.
    int bottom = -1;
    for (DiagnosticNode* node : root->builtChildren()) {
        EXPECT_GT(node->y(), bottom) << node->label().toStdString();
        bottom = node->y() + node->height();
    }
}

TEST_F(ReportDetailTest, ATapInTheConsoleOpensThePageOverIt) {
    activate();
    auto* console = new QuilBlackBox(controller, env.lifecycle);
    // Ties the console's taps to opening the report page; from here on the test acts on the
    // console alone.
    ReportDetail::openFrom(console, services());
    (void)navigator->push(console, {QStringLiteral("/settings/black-box")});
    settle();
    QWidget* card = nullptr;
    for (auto* widget : console->findChildren<QWidget*>(QStringLiteral("black-box-report"))) {
        if (widget->property("reportId").toString() == test::serverReport().id) {
            card = widget;
        }
    }
    ASSERT_TRUE(card);
    // No settling between the two clicks, as with a quick double click.
    click(card);
    click(card);  // the console lies below the page now: no second page
    settle();
    EXPECT_EQ(
        navigator->routeNames(),
        (QStringList{"/", "/settings/black-box", QString::fromLatin1(ReportDetail::kRouteName)}));
    auto* page = qobject_cast<ReportDetail*>(navigator->topPage());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->reportId(), test::serverReport().id);
    EXPECT_EQ(title(page), QStringLiteral("Сервер"));
    EXPECT_EQ(backend->count(BackendOp::detail), 1u);

    page->findChild<QToolButton*>(QStringLiteral("back"))->click();
    settle();
    EXPECT_EQ(navigator->topPage(), console);
}
}  // namespace
}  // namespace quil
