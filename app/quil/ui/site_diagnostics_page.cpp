/*
 * Lets the user check one site from this device, then save, copy or send the result. A few members
 * hold the state (running and sending flags, record, error, notice, live stages); actions change
 * them and call render(), which brings the view in line. check() and send() validate at once and
 * then start coroutines, which look at the shared m_life->open flag after waiting, before they
 * touch the page. The two flags keep a check and a send from overlapping, and m_run records
 * whether the connection changed during the check.
 */
#include "app/quil/ui/site_diagnostics_page.h"

#include "app/core/async/spawn.h"
#include "app/core/async/timing.h"
#include "app/core/container/container.h"
#include "app/core/lifecycle/app_lifecycle_provider.h"
#include "app/core/logging/logger.h"
#include "app/core/state/change_notifier.h"
#include "app/core/time/clock_provider.h"
#include "app/core/utils/clipboard_provider.h"
#include "app/core/utils/validators.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/data/diagnostics_io.h"
#include "app/quil/data/site_diagnostic_store.h"
#include "app/quil/data/site_diagnostics_factory.h"
#include "app/quil/ui/site_diagnostics_page_parts.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QAbstractTextDocumentLayout>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace quil {

namespace {

using site_page::Card;
using site_page::Icon;
using site_page::StageRow;
using site_page::textLabel;

const Logger& logger() {
    static const Logger& instance = Logger::get(QStringLiteral("SiteDiagnosticsPage"), LoggerGroup::application);
    return instance;
}

const QString kTitle = QStringLiteral("Проверка сайта");
const QString kHeading = QStringLiteral("Что не открывается?");
const QString kExplanation =
    QStringLiteral("Проверяем с этого устройства через текущее подключение. VPN не переключается.");
const QString kHostLabel = QStringLiteral("Домен или HTTPS-ссылка");
const QString kPrivacyNote =
    QStringLiteral("Только домен и результат проверки: без параметров ссылки, паролей и содержимого страницы.");
const QString kCheckButton = QStringLiteral("Проверить сайт");
const QString kStopButton = QStringLiteral("Остановить проверку");
const QString kCheckingHeading = QStringLiteral("Проверяем связь…");
const QString kRouteChangedHeading = QStringLiteral("Подключение изменилось");
const QString kFindingsHeading = QStringLiteral("Что удалось выяснить");
const QString kRouteChangedText =
    QStringLiteral("Во время проверки изменился режим, сеанс VPN или приложение ушло в фон. Результат нельзя "
                   "считать проверкой одного подключения. Повторите замер.");
const QString kCaveat =
    QStringLiteral("Проверка главной HTTPS-страницы не воспроизводит вход в аккаунт и не подтверждает работу "
                   "всего сайта. Выбранный режим не доказывает фактический выходной сервер.");
const QString kCopyButton = QStringLiteral("Скопировать полный JSON");
const QString kCopied = QStringLiteral("Полный отчёт JSON скопирован.");
const QString kSendHeading = QStringLiteral("Передать на разбор");
const QString kDescriptionLabel = QStringLiteral("Описание");
const QString kDescriptionHint = QStringLiteral("Необязательно");
const QString kSendButton = QStringLiteral("Отправить отчёт");
const QString kSendingButton = QStringLiteral("Отправляем…");
const QString kSentButton = QStringLiteral("Отчёт отправлен");
const QString kSentLine = QStringLiteral("Сервер подтвердил получение. Отчёт доступен в обращениях.");
const QString kDefaultReport = QStringLiteral("Проверка сайта ");

const QString kRestoredNotice = QStringLiteral("Последний сохранённый замер. Это не текущий статус сайта.");
const QString kSavedNotice = QStringLiteral("Сохранено на устройстве. Для разбора отправьте отчёт ниже.");
const QString kNotSavedNotice =
    QStringLiteral("Не удалось сохранить на устройстве. Скопируйте или отправьте отчёт.");
const QString kCheckFailed =
    QStringLiteral("Проверка не завершилась. Повторите её — это не подтверждение сбоя VPN.");
const QString kDescriptionLength = QStringLiteral("Описание должно содержать от 3 до 300 символов.");
const QString kSendFailed = QStringLiteral("Отправка не подтверждена. Отчёт сохранён — попробуйте ещё раз.");
const QString kCopyFailed = QStringLiteral("Не удалось скопировать отчёт.");

// Applies to a description that still has text after trimming; an empty one is accepted and
// replaced by a default.
constexpr int kDescriptionMinLength = 3;
constexpr int kDescriptionMinLines = 2;
constexpr int kDescriptionMaxLines = 5;

QString modeLabel(const QString& mode) {
    static const std::pair<const char*, const char*> labels[] = {
        {"smart", "Smart Adaptive"}, {"dynamic", "Dynamic"},   {"frankfurt", "Frankfurt"},
        {"new_york", "New York"},    {"direct", "Напрямую"},
    };
    // The codes are ASCII and can be compared as Latin-1, but one label is Cyrillic and needs
    // fromUtf8. A code outside the table, the empty one included, gets the "unknown" text, so a
    // record with an unfamiliar mode can still be shown.
    for (const auto& [code, label] : labels) {
        if (mode == QLatin1String(code)) {
            return QString::fromUtf8(label);
        }
    }
    return QStringLiteral("Режим неизвестен");
}

// "DD.MM.YYYY HH:MM" in local time.
QString localStartTime(WallTime startedAt) {
    // The count is taken as milliseconds since the Unix epoch in UTC. For example, 90000 ms is
    // 00:01:30 UTC, which in a UTC+3 zone reads "01.01.1970 03:01", with the seconds dropped.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(startedAt.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

// Tells assistive technologies to read `widget` out now.
void announce(QWidget* widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

// Keeps a save going after the page and its store object are gone.
QCoro::Task<void> saveHolding(std::shared_ptr<SiteDiagnosticStore> store, SiteDiagnosticRecord record) {
    co_await store->save(std::move(record));
}

}  // namespace

SiteDiagnosticsPage::SiteDiagnosticsPage(Inputs inputs, Container& container, BackendMaker makeBackend,
                                         QWidget* parent)
    : QWidget(parent),
      m_inputs(std::move(inputs)),
      m_container(container),
      m_clock(*container.read(clockProvider)),
      m_scheduler(container.scheduler()),
      m_lifecycle(container.read(appLifecycleProvider)),
      m_clipboard(container.read(clipboardProvider)),
      m_makeBackend(std::move(makeBackend)) {
    setObjectName(QStringLiteral("SiteDiagnosticsPage"));
    // Without a maker from the caller the page uses the standard backend. The maker itself runs
    // later, in backend(), so opening the page creates no backend.
    if (!m_makeBackend) {
        m_makeBackend = [&clock = m_clock, &scheduler = m_scheduler]() -> std::shared_ptr<SiteDiagnosticsBackend> {
            return createSiteBackend(clock, scheduler);
        };
    }
    // The widgets have to exist before render() and restore(), which write to them.
    buildView();
    render();

    m_lifecycleChanges = m_lifecycle->changes().listen([this](const AppLifecycleState& state) {
        if (state == AppLifecycleState::paused) {
            leaveForeground();
        }
    });
    // The desktop's stand-in for the app being detached: it is quitting.
    connect(qApp, &QCoreApplication::aboutToQuit, this, &SiteDiagnosticsPage::leaveForeground);
    // Without a controller a route change is still found by comparing the contexts at the start
    // and the end of a check.
    if (m_inputs.controller) {
        m_controllerChanges = m_inputs.controller->addListener([this]() { connectionChanged(); });
    }
    // Reading the stored result is asynchronous, so the page opens empty and is filled in if a
    // record arrives in time.
    spawn(restore());
}

SiteDiagnosticsPage::~SiteDiagnosticsPage() {
    // First: whatever the disposal below finishes must no longer touch the view.
    m_life->open = false;
    m_lifecycleChanges.cancel();
    m_controllerChanges.cancel();
    // The member is read directly because backend() would create a backend merely to dispose of
    // it.
    if (m_backend) {
        m_backend->dispose();
    }
}

// Made on first use and then kept, so that cancel() reaches the same object that is running the
// check.
std::shared_ptr<SiteDiagnosticsBackend> SiteDiagnosticsPage::backend() {
    if (!m_backend) {
        m_backend = m_makeBackend();
    }
    return m_backend;
}

std::shared_ptr<SiteDiagnosticStore> SiteDiagnosticsPage::store() {
    if (!m_store) {
        m_store = std::make_shared<PreferencesSiteDiagnosticStore>(m_container);
    }
    return m_store;
}

QCoro::Task<void> SiteDiagnosticsPage::restore() {
    const auto life = m_life;
    // Remembered so that a slow load cannot overwrite a newer check. If this is 0 and a check
    // starts during the load, the counter becomes 1 and the loaded record is dropped, even when
    // that check has already ended and m_running is false again.
    const int generation = m_generation;
    const auto store = this->store();
    std::optional<SiteDiagnosticRecord> loaded;
    try {
        loaded = co_await store->load();
    } catch (...) {
        // A failed read is logged and not shown to the user; the page simply stays without an
        // earlier result.
        logger().info(QStringLiteral("the latest site check could not be read"));
        co_return;
    }
    if (!life->open || generation != m_generation || m_running || !loaded) {
        co_return;
    }
    m_record = std::move(loaded);
    // The user may have typed a host while the record was loading, and that text is kept.
    if (m_hostField->text().isEmpty()) {
        m_hostField->setText(m_record->result().targetHost());
    }
    m_notice = kRestoredNotice;
    render();
}

void SiteDiagnosticsPage::check() {
    if (m_running || m_sending) {
        return;
    }
    QString host;
    // The input is checked before any state changes, so a refused host shows its message while the
    // earlier result stays on screen.
    try {
        host = normalizeSiteDiagnosticHost(m_hostField->text());
    } catch (const SiteDiagnosticInputException& refused) {
        m_error = refused.message();
        render();
        return;
    }
    // Qt passes focus on when the focused widget is disabled, and render() below disables the host
    // field. Clearing it first keeps focus from jumping to another control; a focused widget
    // outside this page is left alone.
    if (QWidget* focused = QApplication::focusWidget(); focused != nullptr && isAncestorOf(focused)) {
        focused->clearFocus();
    }
    ++m_generation;
    // Each check gets its own run object, so a route change noted during one cannot mark the next.
    // The coroutine shares it and can read it after the page is gone.
    auto run = std::make_shared<CheckRun>();
    run->startContext = m_inputs.captureContext();
    m_run = run;
    // The field now shows the normalized host, which is what gets checked, in place of the text as
    // typed.
    m_hostField->setText(host);
    m_running = true;
    m_error.reset();
    // renderResults() prefers a record to the live stages, so the old record has to go before the
    // new stages can appear.
    m_record.reset();
    m_notice.reset();
    m_sent = false;
    m_liveStages.clear();
    // The running state is set and drawn before the coroutine starts, because its stage callback
    // and its end both build on it.
    render();
    spawn(runCheck(std::move(host), std::move(run)));
}

// Works in three steps: measure, show the record, save it. m_running stays set until the save has
// ended or timed out, so sending and a new check have to wait for it. If the page closes midway, a
// result that still arrives is saved and just the view updates are skipped.
QCoro::Task<void> SiteDiagnosticsPage::runCheck(QString host, std::shared_ptr<CheckRun> run) {
    // Everything the check needs once the page may have closed is taken now.
    const auto life = m_life;
    const auto backend = this->backend();
    const auto store = this->store();
    const auto capture = m_inputs.captureContext;
    const auto appVersion = m_inputs.appVersion;
    Scheduler& scheduler = m_scheduler;

    std::optional<SiteDiagnosticRecord> record;
    try {
        // The callback may come after the page has closed. It holds `life` by value and uses
        // `this` only while the flag is open; testing a member of the page instead would read a
        // destroyed object.
        SiteStageCallback onStage = [this, life](const SiteDiagnosticStage& stage) {
            if (life->open) {
                m_liveStages.push_back(stage);
                render();
            }
        };
        auto result = co_await backend->check(host, std::move(onStage));
        const MeasurementContext end = capture();
        // Both tests are needed. A switch to another mode and back leaves equal contexts at the
        // start and the end, and only the flag set by connectionChanged() shows it; a change that
        // brought no notification is found by the comparison.
        const bool routeChanged = run->routeChanged || !run->startContext.sameRoute(end);
        record.emplace(std::move(result), run->startContext.mode, run->startContext.vpnConnected, routeChanged,
                       appVersion);
    } catch (...) {
        logger().warning(QStringLiteral("the site check did not finish"), ErrorPtr::current());
    }
    // With neither a record nor a running check the results card disappears, so the error line is
    // what tells the user how the check ended.
    if (!record) {
        if (life->open) {
            m_error = kCheckFailed;
            m_running = false;
            render();
        }
        co_return;
    }
    if (life->open) {
        // A copy, because the local record is still needed for saving, which goes on even without
        // the page.
        m_record = record;
        render();
    }

    // A failed or timed-out save is not treated as a failed check: the record stays on the page
    // and can be copied or sent, and the notice tells which case it is.
    bool saved = false;
    try {
        auto saving = saveHolding(store, *record);
        // The limit keeps a stuck save from holding the page in its running state.
        co_await withTimeout(std::move(saving), kSaveLimit, scheduler, QStringLiteral("saving the site check"));
        saved = true;
    } catch (...) {
        logger().warning(QStringLiteral("the site check was not saved"), ErrorPtr::current());
    }
    if (life->open) {
        m_notice = saved ? kSavedNotice : kNotSavedNotice;
        m_running = false;
        render();
    }
}

// Called on the controller's notifications, many of which may have nothing to do with the route,
// hence the comparison. The flag is only ever raised here, so returning to the first route does
// not clear it.
void SiteDiagnosticsPage::connectionChanged() {
    if (!m_running || !m_run) {
        return;
    }
    try {
        if (!m_run->startContext.sameRoute(m_inputs.captureContext())) {
            m_run->routeChanged = true;
        }
    } catch (...) {
        // The flag stays as it was; runCheck() compares the contexts once more at the end.
        logger().warning(QStringLiteral("the connection context could not be read"), ErrorPtr::current());
    }
}

void SiteDiagnosticsPage::leaveForeground() {
    if (!m_running || !m_run) {
        return;
    }
    // Marked before the cancel, because cancelling may let runCheck() finish and read the flag
    // straight away.
    m_run->routeChanged = true;
    backend()->cancel();
}

void SiteDiagnosticsPage::send() {
    if (!m_record || m_sending || m_running) {
        return;
    }
    const QString description = trimUnicode(m_descriptionField->toPlainText());
    // Lengths are measured after trimming. Two letters between blanks come to 2 and are refused,
    // while blanks alone become empty and pass, to be replaced by the default text with the host.
    if (!description.isEmpty() &&
        (description.size() < kDescriptionMinLength || description.size() > kDescriptionMaxLength)) {
        m_error = kDescriptionLength;
        render();
        return;
    }
    m_sending = true;
    m_error.reset();
    m_sent = false;
    render();
    QString text = description.isEmpty() ? kDefaultReport + m_record->result().targetHost() : description;
    // The coroutine gets its own copy of the record, so what is sent does not depend on later
    // changes to the page.
    spawn(runSend(*m_record, std::move(text)));
}

// Takes the report by value and turns the outcome into either an error or the sent mark. A
// DiagnosticsException brings its own text for the user; other exceptions are logged and get the
// general message.
QCoro::Task<void> SiteDiagnosticsPage::runSend(SiteDiagnosticRecord record, QString text) {
    const auto life = m_life;
    std::optional<QString> failure;
    try {
        co_await m_inputs.onSendReport(std::move(record), std::move(text));
    } catch (const DiagnosticsException& refused) {
        failure = refused.message();
    } catch (...) {
        logger().warning(QStringLiteral("the site check report was not sent"), ErrorPtr::current());
        failure = kSendFailed;
    }
    // The send itself is not stopped by closing the page, but from here on the members may no
    // longer exist.
    if (!life->open) {
        co_return;
    }
    if (failure) {
        m_error = std::move(failure);
    } else {
        // Keeps the send button disabled until the description is edited or another check starts,
        // so one report is not sent twice by a second tap.
        m_sent = true;
    }
    m_sending = false;
    render();
}

void SiteDiagnosticsPage::copy() {
    if (!m_record) {
        return;
    }
    try {
        m_clipboard->setText(m_record->exportJson());
    } catch (...) {
        logger().warning(QStringLiteral("the clipboard refused the site check"), ErrorPtr::current());
        m_error = kCopyFailed;
        render();
        return;
    }
    // Without a navigator above the page the text is still copied, just with no confirmation.
    if (auto* navigator = RootNavigator::of(this)) {
        navigator->showMessage(kCopied, RootNavigator::kMessageDuration);
    }
}

void SiteDiagnosticsPage::fitDescription() {
    // The plain-text layout measures its document in lines, wrapped lines included.
    const int lines = std::clamp(qRound(m_descriptionField->document()->size().height()), kDescriptionMinLines,
                                 kDescriptionMaxLines);
    // With a line spacing of 20 and 24 pixels for padding, border and margin, one line is raised
    // to two and gives 2 * 20 + 24 = 64; nine lines are held at five and give 124, and the rest
    // scrolls.
    m_descriptionField->setFixedHeight(lines * m_descriptionField->fontMetrics().lineSpacing() + m_descriptionChrome);
}

void SiteDiagnosticsPage::descriptionEdited() {
    const QString text = m_descriptionField->toPlainText();
    if (text.size() > kDescriptionMaxLength) {
        // Typing and pasting stop at the limit, like the host field's.
        QTextCursor cursor = m_descriptionField->textCursor();
        // Read before the text is replaced, because setPlainText() puts the cursor back at the
        // start. The minimum keeps it inside the shortened text: a cursor 5 characters past the
        // limit lands exactly on it.
        const int position = std::min<int>(cursor.position(), kDescriptionMaxLength);
        m_descriptionField->setPlainText(text.left(kDescriptionMaxLength));
        cursor = m_descriptionField->textCursor();
        cursor.setPosition(position);
        m_descriptionField->setTextCursor(cursor);
        return;  // setPlainText edited it again
    }
    // An edited description makes a different report, so the button offers sending again; render()
    // also brings the counter up to date.
    m_sent = false;
    render();
}

// ---- the view ----

void SiteDiagnosticsPage::buildView() {
    // Creates the widgets once, from the constructor. Labels whose text depends on the state start
    // empty and are filled by render(), which also hides the results and send cards until they
    // have something to show.
    const QuilTheme theme = quilTheme();
    QPalette background = palette();
    background.setColor(QPalette::Window, theme.pageBackground);
    setPalette(background);
    setAutoFillBackground(true);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* bar = new QWidget(this);
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(8, 8, 16, 8);
    barLayout->setSpacing(4);
    auto* back = new QPushButton(bar);
    back->setObjectName(QStringLiteral("site-diagnostic-back"));
    back->setAccessibleName(QStringLiteral("Назад"));
    setButtonVariant(back, ButtonVariant::text);
    back->setIcon(site_page::makeIcon(Icon::back, theme.colors.onSurface));
    back->setIconSize(QSize(22, 22));
    connect(back, &QPushButton::clicked, this, [this]() {
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->pop();
        }
    });
    barLayout->addWidget(back);
    barLayout->addWidget(textLabel(kTitle, theme.titleLarge, bar), 1);
    outer->addWidget(bar);

    auto* scroll = new QScrollArea(this);
    m_scroll = scroll;
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the viewport, so long texts wrap; the sideways scroll bar
    // can therefore stay off.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A thin bar in the outline colour: the toolkit's default bar would take the filled buttons' red.
    scroll->verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }"
                       "QScrollBar::handle:vertical { background: %1; border-radius: 3px; min-height: 40px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(theme.colors.outline.lighter(150).name()));
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("site-diagnostic-content"));
    content->setPalette(background);
    content->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(16, 8, 16, 24);
    auto* column = new QWidget(content);
    column->setObjectName(QStringLiteral("site-diagnostic-column"));
    column->setMaximumWidth(kMaxWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(16);
    columnLayout->addWidget(buildFirstCard());
    columnLayout->addWidget(buildResultsCard());
    columnLayout->addWidget(buildSendCard());
    m_errorLine = textLabel({}, theme.bodyMedium, column);
    m_errorLine->setObjectName(QStringLiteral("site-diagnostic-error"));
    QPalette red = m_errorLine->palette();
    red.setColor(QPalette::WindowText, theme.colors.error);
    m_errorLine->setPalette(red);
    columnLayout->addWidget(m_errorLine);
    // Takes up spare height in a tall window, so the cards stay at the top instead of being spread
    // out.
    columnLayout->addStretch(1);
    row->addWidget(column, 1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
}

QWidget* SiteDiagnosticsPage::buildFirstCard() {
    const QuilTheme theme = quilTheme();
    auto* card = new Card(theme.colors.surface, this);
    auto* layout = card->column();
    layout->addWidget(textLabel(kHeading, theme.titleLarge, card));
    TextStyle explanation = theme.bodyMedium;
    explanation.color = theme.colors.onSurfaceVariant;
    layout->addWidget(textLabel(kExplanation, explanation, card));

    auto* fieldLabel = textLabel(kHostLabel, theme.bodySmall, card);
    layout->addSpacing(4);
    layout->addWidget(fieldLabel);
    m_hostField = new QLineEdit(card);
    m_hostField->setObjectName(QStringLiteral("site-diagnostic-host"));
    m_hostField->setMaxLength(kHostMaxLength);
    m_hostField->setPlaceholderText(QString::fromLatin1(kQuickPicks[0]));
    // Asks on-screen keyboards for a URL layout and not to predict words or capitalize, which
    // would alter a typed domain.
    m_hostField->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_hostField->setAccessibleName(kHostLabel);
    fieldLabel->setBuddy(m_hostField);
    connect(m_hostField, &QLineEdit::returnPressed, this, &SiteDiagnosticsPage::check);
    layout->addWidget(m_hostField);

    auto* chips = new QHBoxLayout();
    chips->setSpacing(8);
    for (const char* domain : kQuickPicks) {
        auto* chip = new QPushButton(QString::fromLatin1(domain), card);
        chip->setObjectName(QStringLiteral("site-diagnostic-pick"));
        setButtonVariant(chip, ButtonVariant::outlined);
        // Smaller than the theme's outlined buttons: a chip's stadium is half its height round.
        chip->setStyleSheet(QStringLiteral("padding: 0 14px; min-height: 34px; max-height: 34px; border-radius: 17px;"));
        // A pick just fills the field; the check still has to be started by the button or the
        // Enter key.
        connect(chip, &QPushButton::clicked, this, [this, chip]() { m_hostField->setText(chip->text()); });
        chips->addWidget(chip);
        m_quickPicks.push_back(chip);
    }
    chips->addStretch(1);
    layout->addLayout(chips);
    layout->addWidget(textLabel(kPrivacyNote, theme.bodySmall, card));

    m_mainButton = new QPushButton(card);
    m_mainButton->setObjectName(QStringLiteral("site-diagnostic-main"));
    m_mainButton->setIconSize(QSize(20, 20));
    // One button both starts and stops, so the state is read at the moment of the click. Stopping
    // does not clear m_running here: runCheck() does so once the backend has come back and the
    // rest of its work is done.
    connect(m_mainButton, &QPushButton::clicked, this, [this]() {
        if (m_running) {
            backend()->cancel();
        } else {
            check();
        }
    });
    layout->addSpacing(4);
    layout->addWidget(m_mainButton);
    return card;
}

QWidget* SiteDiagnosticsPage::buildResultsCard() {
    const QuilTheme theme = quilTheme();
    m_resultsCard = new Card(theme.colors.surface, this);
    m_resultsCard->setObjectName(QStringLiteral("site-diagnostic-results"));
    auto* layout = m_resultsCard->column();
    m_resultsHeading = textLabel({}, theme.titleMedium, m_resultsCard);
    layout->addWidget(m_resultsHeading);
    m_resultsText = textLabel({}, theme.bodyMedium, m_resultsCard);
    m_resultsText->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    layout->addWidget(m_resultsText);
    m_targetLine = textLabel({}, theme.bodySmall, m_resultsCard);
    layout->addWidget(m_targetLine);
    m_contextLine = textLabel({}, theme.bodySmall, m_resultsCard);
    layout->addWidget(m_contextLine);
    m_caveat = textLabel(kCaveat, theme.bodySmall, m_resultsCard);
    layout->addWidget(m_caveat);

    const site_page::StageStyle stageStyle{
        .title = [&]() {
            TextStyle title = theme.bodyMedium;
            title.weight = 600;
            return title;
        }(),
        .status = theme.bodySmall,
        .grey = theme.colors.onSurfaceVariant,
        .red = theme.colors.error,
    };
    auto* stages = new QVBoxLayout();
    stages->setSpacing(10);
    for (std::size_t i = 0; i < m_stageRows.size(); ++i) {
        // stageStatus() and stageMark() use the enum value as an index into these rows. The order
        // of kSiteDiagnosticStageKinds must therefore match the enum, and it needs at least as
        // many entries as there are rows.
        m_stageRows[i] = new StageRow(kSiteDiagnosticStageKinds[i], stageStyle, m_resultsCard);
        stages->addWidget(m_stageRows[i]);
    }
    layout->addSpacing(4);
    layout->addLayout(stages);

    TextStyle muted = theme.bodySmall;
    muted.color = theme.colors.onSurfaceVariant;
    m_noticeLine = textLabel({}, muted, m_resultsCard);
    m_noticeLine->setObjectName(QStringLiteral("site-diagnostic-notice"));
    layout->addWidget(m_noticeLine);

    m_copyButton = new QPushButton(kCopyButton, m_resultsCard);
    m_copyButton->setObjectName(QStringLiteral("site-diagnostic-copy"));
    setButtonVariant(m_copyButton, ButtonVariant::outlined);
    connect(m_copyButton, &QPushButton::clicked, this, &SiteDiagnosticsPage::copy);
    auto* copyRow = new QHBoxLayout();
    copyRow->addWidget(m_copyButton);
    copyRow->addStretch(1);
    layout->addLayout(copyRow);
    return m_resultsCard;
}

QWidget* SiteDiagnosticsPage::buildSendCard() {
    const QuilTheme theme = quilTheme();
    m_sendCard = new Card(theme.colors.surface, this);
    m_sendCard->setObjectName(QStringLiteral("site-diagnostic-send"));
    auto* layout = m_sendCard->column();
    layout->addWidget(textLabel(kSendHeading, theme.titleMedium, m_sendCard));

    auto* labelRow = new QHBoxLayout();
    auto* fieldLabel = textLabel(kDescriptionLabel, theme.bodySmall, m_sendCard);
    labelRow->addWidget(fieldLabel, 1);
    m_counter = textLabel({}, theme.bodySmall, m_sendCard);
    m_counter->setObjectName(QStringLiteral("site-diagnostic-counter"));
    // The counter stays on one line, and the field's label takes the rest of the row.
    m_counter->setWordWrap(false);
    m_counter->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    labelRow->addWidget(m_counter);
    layout->addLayout(labelRow);

    m_descriptionField = new QPlainTextEdit(m_sendCard);
    m_descriptionField->setObjectName(QStringLiteral("site-diagnostic-description"));
    m_descriptionField->setPlaceholderText(kDescriptionHint);
    m_descriptionField->setAccessibleName(kDescriptionLabel);
    // Tab moves on to the next control instead of typing a tab character, so keyboard users can
    // leave the field.
    m_descriptionField->setTabChangesFocus(true);
    // Two to five visible lines: two at rest, growing with the text up to five (fitDescription).
    // The field's padding and border from the theme, and the document's own margin.
    m_descriptionChrome = 2 * qRound(theme.textField.contentInset) +
                          2 * qRound(m_descriptionField->document()->documentMargin());
    connect(m_descriptionField, &QPlainTextEdit::textChanged, this, &SiteDiagnosticsPage::descriptionEdited);
    // Follows the document's size and not its text, since a change of width can rewrap the lines
    // without an edit.
    connect(m_descriptionField->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &SiteDiagnosticsPage::fitDescription);
    // Sets the resting height before the first edit; m_descriptionChrome has to be computed by
    // then.
    fitDescription();
    fieldLabel->setBuddy(m_descriptionField);
    layout->addWidget(m_descriptionField);

    m_sendButton = new QPushButton(m_sendCard);
    m_sendButton->setObjectName(QStringLiteral("site-diagnostic-send-button"));
    m_sendButton->setIconSize(QSize(20, 20));
    connect(m_sendButton, &QPushButton::clicked, this, &SiteDiagnosticsPage::send);
    layout->addWidget(m_sendButton);

    TextStyle confirmation = theme.bodySmall;
    confirmation.color = theme.colors.onSurface;
    m_sentLine = textLabel(kSentLine, confirmation, m_sendCard);
    m_sentLine->setObjectName(QStringLiteral("site-diagnostic-sent"));
    layout->addWidget(m_sentLine);
    return m_sendCard;
}

QWidget* SiteDiagnosticsPage::resultsCard() const {
    return m_resultsCard;
}

QWidget* SiteDiagnosticsPage::sendCard() const {
    return m_sendCard;
}

QString SiteDiagnosticsPage::stageStatus(SiteDiagnosticStageKind kind) const {
    return m_stageRows[static_cast<std::size_t>(kind)]->statusText();
}

QWidget* SiteDiagnosticsPage::stageMark(SiteDiagnosticStageKind kind) const {
    return m_stageRows[static_cast<std::size_t>(kind)]->mark();
}

// Rewrites the view from the state members and may be called after any change. Repeating it with
// the same state shows the same view and announces nothing again, which matters because it runs
// for each stage that arrives and each edit of the description.
void SiteDiagnosticsPage::render() {
    const QuilTheme theme = quilTheme();
    const bool idle = !m_running && !m_sending;
    m_hostField->setEnabled(idle);
    for (auto* chip : m_quickPicks) {
        chip->setEnabled(idle);
    }
    m_mainButton->setText(m_running ? kStopButton : kCheckButton);
    m_mainButton->setIcon(site_page::makeIcon(m_running ? Icon::stop : Icon::explore, theme.filledButton.foreground));
    // Stays enabled during a check, when it is the stop button.
    m_mainButton->setEnabled(!m_sending);

    renderResults();
    renderSend();

    const QString error = m_error.value_or(QString());
    // Has to be worked out before the two setters below overwrite the old view. A hidden line with
    // an error present counts as changed; a shown line with the same text does not. isHidden() is
    // used because isVisible() is also false while the page itself is not on screen.
    const bool errorChanged = m_errorLine->text() != error || m_errorLine->isHidden() == m_error.has_value();
    m_errorLine->setText(error);
    m_errorLine->setVisible(m_error.has_value());
    // An unchanged error is neither read out nor scrolled to again. The queued call has the page
    // as its context, so Qt drops it if the page is destroyed first.
    if (m_error && errorChanged) {
        announce(m_errorLine);
        // The line sits under the cards: bring it into view once the layout has placed it.
        QMetaObject::invokeMethod(
            this, [this]() { m_scroll->ensureWidgetVisible(m_errorLine, 0, 24); }, Qt::QueuedConnection);
    }
}

void SiteDiagnosticsPage::renderResults() {
    const bool shown = m_running || m_record.has_value();
    m_resultsCard->setVisible(shown);
    if (!shown) {
        // Resets the mark, so the heading of the next check is read out again.
        m_resultsHeadingAnnounced = false;
        return;
    }
    // Once there is a record its stages replace the live ones, even while the save is still
    // running.
    const auto& stages = m_record ? m_record->result().stages() : m_liveStages;
    for (auto* row : m_stageRows) {
        const auto found = std::find_if(stages.begin(), stages.end(),
                                        [row](const SiteDiagnosticStage& stage) { return stage.stage == row->kind(); });
        // A stage not reported yet gets an empty value, which also clears what an earlier check
        // left in the row.
        row->setStage(found != stages.end() ? std::optional(*found) : std::nullopt);
    }
    m_noticeLine->setText(m_notice.value_or(QString()));
    m_noticeLine->setVisible(m_notice.has_value());
    m_copyButton->setVisible(m_record.has_value());
    for (auto* line : {m_resultsText, m_targetLine, m_contextLine, m_caveat}) {
        line->setVisible(m_record.has_value());
    }
    if (!m_record) {
        m_resultsHeading->setText(kCheckingHeading);
        // render() runs again for each incoming stage, but the heading is to be read out once per
        // check.
        if (!m_resultsHeadingAnnounced) {
            m_resultsHeadingAnnounced = true;
            announce(m_resultsHeading);
        }
        return;
    }
    m_resultsHeadingAnnounced = false;
    const auto& result = m_record->result();
    m_resultsHeading->setText(m_record->routeChanged() ? kRouteChangedHeading : kFindingsHeading);
    // After a route change the conclusion is withheld, because the measurement does not describe a
    // single connection. The stage rows and the copy button remain.
    m_resultsText->setText(m_record->routeChanged() ? kRouteChangedText : result.conclusion());
    m_targetLine->setText(result.targetHost() + QStringLiteral(" · ") + localStartTime(result.startedAt()));
    // The mode and VPN state come from the start of the check, not from the connection as it is
    // now.
    m_contextLine->setText(modeLabel(m_record->mode()) + QStringLiteral(" · VPN в приложении ") +
                           (m_record->vpnConnected() ? QStringLiteral("включён") : QStringLiteral("выключен")));
}

void SiteDiagnosticsPage::renderSend() {
    const QuilTheme theme = quilTheme();
    // The card waits until the check and its save are over, so a report cannot be sent while
    // m_running is set. It stays in place during the sending itself.
    m_sendCard->setVisible(m_record.has_value() && !m_running);
    m_descriptionField->setEnabled(!m_sending);
    // Counts the text as typed, with blanks at the ends; send() applies its limits to the trimmed
    // text.
    m_counter->setText(QStringLiteral("%1/%2").arg(m_descriptionField->toPlainText().size()).arg(kDescriptionMaxLength));
    if (m_sending) {
        m_sendButton->setText(kSendingButton);
        m_sendButton->setIcon(site_page::makeIcon(Icon::progress, theme.filledButton.foreground));
    } else if (m_sent) {
        m_sendButton->setText(kSentButton);
        m_sendButton->setIcon(QIcon());
    } else {
        m_sendButton->setText(kSendButton);
        m_sendButton->setIcon(site_page::makeIcon(Icon::arrow, theme.filledButton.foreground));
    }
    // Disabled during a send and after a successful one; a failed send leaves both flags clear, so
    // the user can try again.
    m_sendButton->setEnabled(!m_sending && !m_sent);
    m_sentLine->setVisible(m_sent);
}

}  // namespace quil
