/*
 * Lays a label along the bottom edge of its parent and hides it again through a scheduler timer.
 * showText reads the parent's size, so the label needs a parent by then.
 */
#include "app/features/root/transient_message.h"

#include <algorithm>

namespace quil {

namespace {

constexpr int kMargin = 16;
constexpr int kMostWidth = 560;

}  // namespace

TransientMessage::TransientMessage(Scheduler& scheduler, QWidget* parent) : QLabel(parent), m_scheduler(scheduler) {
    setObjectName(QStringLiteral("transientMessage"));
    setWordWrap(true);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setStyleSheet(QStringLiteral("QLabel#transientMessage { background: #e6e1e5; color: #313033;"
                                 " border-radius: 8px; padding: 14px 16px; }"));
    // Clicks go through to the page beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void TransientMessage::showText(const QString& text, Duration duration) {
    setText(text);
    // Placed after setText because the height is worked out from the wrapped text.
    place(parentWidget()->size());
    show();
    raise();
    m_timer = m_scheduler.singleShot(duration, [this]() { hide(); });
}

QString TransientMessage::shownText() const {
    return isHidden() ? QString() : text();
}

void TransientMessage::place(QSize size) {
    // An area 800 wide leaves 768, capped at 560, so the label starts at x = 120; below 32 the
    // width is 0, not negative.
    const int width = std::min(kMostWidth, std::max(0, size.width() - 2 * kMargin));
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((size.width() - width) / 2, size.height() - kMargin - height, width, height);
}

}  // namespace quil
