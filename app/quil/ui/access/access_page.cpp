/*
 * Lays out the access gate's page once and afterwards only shows, hides, enables and relabels its
 * controls to match the inputs. The constructor builds the column through buildColumn() and
 * applies the first inputs; later ones arrive through setInputs(), which keeps the previous set so
 * that apply() can tell a failure that has just appeared from one already shown. User input goes
 * the other way, through the action callbacks, and the page changes phase only when new inputs
 * come back. The camera is the exception to the fixed layout: showCamera() creates and deletes it
 * as phases come and go.
 */
#include "app/quil/ui/access/access_page.h"

#include "app/core/view/accessibility.h"
#include "app/quil/ui/access/activation_feedback.h"
#include "app/quil/ui/access/invitation_camera.h"
#include "app/core/view/progress_spinner.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QValidator>
#include <QVBoxLayout>

namespace quil {

namespace {

using Phase = AccessPagePhase;

const QString kProduct = QStringLiteral("Quilmar");
const QString kFailureLabel = QStringLiteral("Не удалось активировать доступ");
const QString kPaste = QStringLiteral("Вставить ссылку");
const QString kNameHint = QStringLiteral("Имя");
const QString kActivate = QStringLiteral("Подключить доступ");
const QString kBack = QStringLiteral("Назад");
const QString kOtherInvitation = QStringLiteral("Другое приглашение");
const QString kRetry = QStringLiteral("Повторить");

constexpr int kColumnWidth = 420;
constexpr int kPageMargin = 24;

QString titleOf(Phase phase) {
    // The switch has no default, so a compiler that checks enum switches can point out a phase
    // added later. The phases that break share the title after it.
    switch (phase) {
        case Phase::activating:
            return QStringLiteral("Подключаем доступ");
        case Phase::nameStep:
            return QStringLiteral("Как вас записать?");
        case Phase::revoked:
            return QStringLiteral("Доступ отключён");
        case Phase::waitingForInvitation:
        case Phase::unreadable:
            break;
    }
    return QStringLiteral("Доступ по приглашению");
}

// The muted line under the title; none in the name step.
QString subtitleOf(Phase phase) {
    switch (phase) {
        case Phase::activating:
            return QStringLiteral("Подготавливаем подключение. Приглашение сохранено.");
        case Phase::nameStep:
            return {};
        case Phase::revoked:
            return QStringLiteral("Для подключения понадобится новое приглашение.");
        case Phase::waitingForInvitation:
        case Phase::unreadable:
            break;
    }
    return QStringLiteral("Наведите камеру на QR-код приглашения.");
}

bool offersCamera(Phase phase) {
    return phase == Phase::waitingForInvitation || phase == Phase::revoked;
}

// Keeps the name within the display-name rule's count of code points, so a name the rule accepts
// (80 emoji are 160 UTF-16 units) can be typed whole. An edit that would pass the limit before
// the cursor (typing or pasting at the end) is cut at the limit; one that would push text after
// the cursor past it is refused, so nothing already typed is lost.
class CodePointLimit final : public QValidator {
public:
    CodePointLimit(int limit, QObject* parent) : QValidator(parent), m_limit(limit) {}

    State validate(QString& input, int& position) const override {
        // Traced with the limit 80 and one-unit characters: pasting 5 at the end of 80 gives size
        // 85, cut 80 and position 85, so the text is cut back to 80 with the cursor at its end.
        // Inserting one at index 79 gives size 81, cut 80 and position 80, so the edit is refused,
        // as cutting would drop the character after the cursor. Text within the limit, the empty
        // one included, is Acceptable, which QLineEdit requires before it emits returnPressed.
        const int cut = unitsOfFirstCodePoints(input, m_limit);
        if (cut == input.size()) {
            return Acceptable;
        }
        if (position <= cut) {
            return Invalid;
        }
        input.truncate(cut);
        position = cut;
        return Acceptable;
    }

private:
    // The UTF-16 length of `text`'s first `count` code points (all of it when shorter).
    static int unitsOfFirstCodePoints(const QString& text, int count) {
        int units = 0;
        for (int points = 0; points < count && units < text.size(); ++points) {
            // A surrogate pair counts as one point of two units, a lone surrogate as one point of
            // one unit. For a letter, an emoji and a letter (4 units) with count 2, units goes 1,
            // then 3, so the cut never falls inside a pair.
            const bool pair = text.at(units).isHighSurrogate() && units + 1 < text.size() &&
                              text.at(units + 1).isLowSurrogate();
            units += pair ? 2 : 1;
        }
        return static_cast<int>(units);
    }

    int m_limit;
};

// The red crossed circle beside the product's name while a failure is marked.
class FailureMark final : public QWidget {
public:
    static constexpr int kSize = 26;

    explicit FailureMark(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("access-failure-mark"));
        setAccessibleName(kFailureLabel);
        setFixedSize(kSize, kSize);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor red = QColor::fromRgba(colors::kAccent);
        QPen pen(red, 2.2);
        pen.setCapStyle(Qt::RoundCap);
        painter.setPen(pen);
        // The inset of 2 leaves room for the pen, which reaches 1.1 beyond the circle's edge. In
        // the 26 unit widget the box is 22 wide, so arm is 4.18 and the cross spans about 8.8 to
        // 17.2 on both axes.
        const QRectF box = QRectF(rect()).adjusted(2.0, 2.0, -2.0, -2.0);
        painter.drawEllipse(box);
        const QPointF centre = box.center();
        const double arm = box.width() * 0.19;
        painter.drawLine(centre + QPointF(-arm, -arm), centre + QPointF(arm, arm));
        painter.drawLine(centre + QPointF(arm, -arm), centre + QPointF(-arm, arm));
    }
};

QLabel* centredLabel(const QString& key, const TextStyle& style, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(key);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setFont(style.font());
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, style.color);
    label->setPalette(palette);
    return label;
}

QPushButton* button(const QString& key, const QString& text, ButtonVariant variant, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(key);
    button->setCursor(Qt::PointingHandCursor);
    setButtonVariant(button, variant);
    return button;
}

// Calls `action` when the gate gave one.
template <typename Action, typename... Args>
void call(const Action& action, Args&&... args) {
    // Calling an empty std::function throws, so an action left unset makes its control do nothing
    // instead.
    if (action) {
        action(std::forward<Args>(args)...);
    }
}

}  // namespace

InvitationCameraFactory invitationCameraFactory(std::shared_ptr<ViewEnvironment> environment,
                                                BarcodeScannerFactory scanners) {
    return [environment = std::move(environment), scanners = std::move(scanners)](
               std::function<void(const QString&)> onInvitation, std::function<void()> onInvalid,
               QWidget* parent) -> QWidget* {
        // The factory may run many times, once for each camera the page makes, so the captured
        // environment and scanners are passed as copies and stay in the closure; the two callbacks
        // belong to this one call and are moved on.
        return new InvitationCamera(environment, scanners, std::move(onInvitation), std::move(onInvalid), parent);
    };
}

AccessPage::AccessPage(std::shared_ptr<ViewEnvironment> environment, AccessPageInputs inputs,
                       AccessPageActions actions, InvitationCameraFactory makeCamera, QWidget* parent)
    : QWidget(parent),
      m_environment(std::move(environment)),
      m_inputs(std::move(inputs)),
      m_actions(std::move(actions)),
      m_makeCamera(std::move(makeCamera)) {
    setObjectName(QStringLiteral("access-page"));
    setAutoFillBackground(true);
    QPalette page = palette();
    page.setColor(QPalette::Window, quilTheme().pageBackground);
    setPalette(page);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("access-scroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);

    auto* content = new QWidget(scroll);
    content->setAutoFillBackground(false);
    auto* centring = new QVBoxLayout(content);
    centring->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
    // The equal stretches above and below centre the column while it is shorter than the viewport;
    // once it is taller they shrink to nothing and the area scrolls.
    centring->addStretch(1);
    // buildColumn() runs here as an argument, after m_environment and m_inputs are set, because it
    // hands the environment to the spinner. It also fills the control pointers that apply() uses,
    // so apply() must come after this line.
    m_feedback = new ActivationFeedback(m_environment, m_inputs.failureCount, buildColumn(), content);
    centring->addWidget(m_feedback);
    centring->addStretch(1);
    scroll->setWidget(content);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);

    // The made-up previous inputs say that no failure was shown, so a page opened with a failure
    // already marked still announces it. Comparing m_inputs with itself would find no change.
    apply(AccessPageInputs{.phase = m_inputs.phase, .failureShown = false});
}

AccessPage::~AccessPage() = default;

QWidget* AccessPage::buildColumn() {
    const QuilTheme theme = quilTheme();
    // The whole width shakes, so the column's edges never leave the box mid-swing.
    auto* band = new QWidget;
    auto* row = new QHBoxLayout(band);
    row->setContentsMargins(0, 0, 0, 0);
    auto* column = m_column = new QWidget(band);
    column->setObjectName(QStringLiteral("access-column"));
    column->setMaximumWidth(kColumnWidth);
    // On a wide band the column stops at 420 and the stretches share the rest: a width of 800
    // leaves 190 on each side. On a narrow band the weight of 100 against 1 and 1 gives the column
    // nearly the whole width.
    row->addStretch(1);
    row->addWidget(column, 100);
    row->addStretch(1);

    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addStretch(1);
    // A blank of the mark's size balances the mark, so that the name stays centred whether the
    // mark shows or not.
    m_failureBalance = new QWidget(column);
    m_failureBalance->setFixedSize(FailureMark::kSize, FailureMark::kSize);
    header->addWidget(m_failureBalance, 0, Qt::AlignVCenter);
    auto* product = centredLabel(QStringLiteral("access-product"), theme.headlineLarge, column);
    product->setText(kProduct);
    header->addWidget(product);
    m_failureMark = new FailureMark(column);
    header->addWidget(m_failureMark, 0, Qt::AlignVCenter);
    header->addStretch(1);
    layout->addLayout(header);
    layout->addSpacing(8);

    m_title = centredLabel(QStringLiteral("access-title"), theme.titleLarge, column);
    layout->addWidget(m_title);
    TextStyle muted = theme.bodyMedium;
    muted.color = theme.colors.onSurfaceVariant;
    m_subtitle = centredLabel(QStringLiteral("access-subtitle"), muted, column);
    layout->addWidget(m_subtitle);

    m_spinner = new ProgressSpinner(m_environment, theme.progressIndicator, 36, column);
    m_spinner->setObjectName(QStringLiteral("access-progress"));
    layout->addWidget(m_spinner, 0, Qt::AlignHCenter);
    // Under the spinner, where it takes the place the spinner leaves.
    m_retry = button(QStringLiteral("access-retry"), kRetry, ButtonVariant::text, column);
    connect(m_retry, &QPushButton::clicked, this, [this] { call(m_actions.recover); });
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);

    m_cameraSlot = new QHBoxLayout;
    m_cameraSlot->setContentsMargins(0, 6, 0, 0);
    // The slot starts with just its two stretches and marks the camera's place in the column.
    // showCamera() inserts at index 1, so nothing else may be added here without changing that
    // index.
    m_cameraSlot->addStretch(1);
    m_cameraSlot->addStretch(1);
    layout->addLayout(m_cameraSlot);
    m_paste = button(QStringLiteral("access-paste"), kPaste, ButtonVariant::text, column);
    connect(m_paste, &QPushButton::clicked, this, [this] { call(m_actions.paste); });
    layout->addWidget(m_paste, 0, Qt::AlignHCenter);

    m_name = new QLineEdit(column);
    m_name->setObjectName(QStringLiteral("access-name"));
    m_name->setPlaceholderText(kNameHint);
    m_name->setAccessibleName(kNameHint);
    m_name->setValidator(new CodePointLimit(kNameLimit, m_name));
    // textEdited reports the user's edits and not setText(), so a name written by apply() is not
    // sent back to the gate as an edit.
    connect(m_name, &QLineEdit::textEdited, this, [this](const QString& text) {
        // A refused edit is reported with the text it left unchanged.
        if (text != m_inputs.name) {
            // Recorded before the call, so the next edit is compared with the text last reported
            // even if the gate has not yet answered with new inputs.
            m_inputs.name = text;
            call(m_actions.nameEdited, text);
        }
    });
    // Return does the same as the activate button. While busy the field is disabled and gets no
    // keys, so Return is held back together with the button.
    connect(m_name, &QLineEdit::returnPressed, this, [this] { call(m_actions.activate); });
    layout->addWidget(m_name);
    m_activate = button(QStringLiteral("access-activate"), kActivate, ButtonVariant::filled, column);
    connect(m_activate, &QPushButton::clicked, this, [this] { call(m_actions.activate); });
    layout->addWidget(m_activate);
    m_back = button(QStringLiteral("access-back"), kBack, ButtonVariant::text, column);
    connect(m_back, &QPushButton::clicked, this, [this] { call(m_actions.back); });
    layout->addWidget(m_back, 0, Qt::AlignHCenter);

    m_retryStorage = button(QStringLiteral("access-storage-retry"), kRetry, ButtonVariant::filled, column);
    connect(m_retryStorage, &QPushButton::clicked, this, [this] { call(m_actions.retryStorage); });
    layout->addWidget(m_retryStorage);
    return band;
}

void AccessPage::setInputs(AccessPageInputs inputs) {
    // The new inputs are in place before apply() runs, since it reads them from m_inputs and takes
    // only the old ones as an argument.
    const AccessPageInputs previous = std::exchange(m_inputs, std::move(inputs));
    apply(previous);
}

void AccessPage::apply(const AccessPageInputs& previous) {
    const AccessPageInputs& in = m_inputs;
    const bool activating = in.phase == Phase::activating;
    const bool nameStep = in.phase == Phase::nameStep;

    m_failureMark->setVisible(in.failureShown);
    m_failureBalance->setVisible(in.failureShown);
    m_title->setText(titleOf(in.phase));
    m_subtitle->setText(subtitleOf(in.phase));
    m_subtitle->setVisible(!nameStep);
    // While activating, the spinner and the retry button come and go as the work and its messages
    // do: their room is kept, so the centred column keeps its height and nothing in it moves.
    for (QWidget* keptRoom : {static_cast<QWidget*>(m_spinner), static_cast<QWidget*>(m_retry)}) {
        // sizePolicy() returns a copy, so the change has to be set back. Outside the activating
        // phase the flag is cleared again, and the hidden spinner and retry button leave no gap in
        // the name form or above the camera.
        QSizePolicy policy = keptRoom->sizePolicy();
        policy.setRetainSizeWhenHidden(activating);
        keptRoom->setSizePolicy(policy);
    }
    // Busy shows the spinner in whichever phase it occurs. While activating it also turns when the
    // model is idle, until a failure is shown; a busy retry after that failure brings it back.
    m_spinner->setVisible(in.busy || (activating && !in.failureShown));

    // Asked on each apply() but acting only on a change: going from waitingForInvitation to
    // revoked keeps the running camera, since both offer it.
    showCamera(offersCamera(in.phase));
    m_paste->setVisible(offersCamera(in.phase));
    m_paste->setEnabled(!in.busy);

    // setText() moves the cursor to the end, so the field is written only when it differs.
    // Otherwise a name coming back from the gate during typing in the middle would throw the
    // cursor out of place.
    if (m_name->text() != in.name) {
        m_name->setText(in.name);
    }
    for (QWidget* control : {static_cast<QWidget*>(m_name), static_cast<QWidget*>(m_activate),
                             static_cast<QWidget*>(m_back)}) {
        control->setVisible(nameStep);
        control->setEnabled(!in.busy);
    }
    // Only the label changes after a failure; the button still calls the back action.
    m_back->setText(in.failureShown ? kOtherInvitation : kBack);

    m_retryStorage->setVisible(in.phase == Phase::unreadable);
    // Hidden while busy, so a second recovery cannot be started from here during a running
    // operation. The room kept above means the column does not jump when it appears.
    m_retry->setVisible(activating && !in.busy && in.retryOffered);

    m_feedback->setTrigger(in.failureCount);
    // Announced when the mark appears, after it was made visible above. If failureCount goes from
    // 1 to 2 while the mark stays shown, the feedback gets the new count but nothing is announced
    // again.
    if (in.failureShown && !previous.failureShown) {
        announce(m_failureMark);
    }
}

void AccessPage::showCamera(bool shown) {
    // Nothing to do when the camera's presence already matches. Without a factory m_camera stays
    // null, so later calls come through here again and leave below, and the page works without a
    // camera.
    if (shown == (m_camera != nullptr)) {
        return;
    }
    if (!shown) {
        // The pointer is cleared before the widget is destroyed, so camera() never returns a
        // half-destroyed one. Deleting the widget also takes it out of the layout, which leaves
        // the two stretches and makes index 1 right for the next camera.
        delete std::exchange(m_camera, nullptr);
        return;
    }
    if (!m_makeCamera) {
        return;
    }
    m_camera = m_makeCamera([this](const QString& code) { call(m_actions.onInvitation, code); },
                            [this] { call(m_actions.onInvalid); }, m_column);
    // At the size it asks for (the camera's square), between the slot's two stretches.
    if (m_camera->sizeHint().isValid()) {
        // A widget without a size hint of its own reports an invalid one; it is then left to the
        // layout instead of being fixed to a negative size.
        m_camera->setFixedSize(m_camera->sizeHint());
    }
    m_cameraSlot->insertWidget(1, m_camera);
    // Shown explicitly, because a child made after its parent became visible starts hidden.
    m_camera->show();
}

}  // namespace quil
