/*
 * Assembles a page from a fixed bar and a scrolling column and puts the body handed in by the
 * caller into that column. The constructor builds everything once; afterwards only fitBar() alters
 * the layout, at the end of construction and again when the environment reports changed settings.
 * paintEvent() lays one gradient behind the whole frame, so the scroll area and its content have
 * to stay transparent.
 */
#include "app/quil/ui/home/home_detail_frame.h"

#include "app/core/view/view_environment.h"
#include "app/features/root/root_navigator.h"
#include "app/quil/ui/black_box_shared.h"
#include "app/quil/ui/report_detail_pieces.h"
#include "app/quil/ui/theme/quil_colors.h"
#include "app/quil/ui/theme/quil_theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace quil {

namespace {

// The title's size under the text scale above which the bar grows.
constexpr double kTallTitle = 24.0;

}  // namespace

HomeDetailFrame::HomeDetailFrame(const QString& title, QWidget* body, std::shared_ptr<ViewEnvironment> environment,
                                 QWidget* parent)
    : QWidget(parent),
      m_body(body),
      m_environment(std::move(environment)),
      m_bar(new QWidget(this)),
      m_back(new QToolButton(m_bar)),
      m_title(nullptr),
      m_scroll(new QScrollArea(this)) {
    setObjectName(QStringLiteral("home-detail-frame"));
    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);

    auto* row = new QHBoxLayout(m_bar);
    row->setContentsMargins(8, 0, 16, 0);
    row->setSpacing(4);
    m_back->setObjectName(QString::fromLatin1(kBackKey));
    m_back->setAutoRaise(true);
    m_back->setCursor(Qt::PointingHandCursor);
    m_back->setIcon(black_box::icon(black_box::Glyph::arrowBack, QColor::fromRgba(colors::kText)));
    m_back->setIconSize(QSize(24, 24));
    m_back->setToolTip(QStringLiteral("Назад"));
    m_back->setAccessibleName(QStringLiteral("Назад"));
    // The navigator is looked up at the click, not at construction; where there is none, the click
    // does nothing.
    connect(m_back, &QToolButton::clicked, this, [this] {
        if (auto* navigator = RootNavigator::of(this)) {
            navigator->pop();
        }
    });
    row->addWidget(m_back);
    TextStyle titleStyle = report_detail::weighted(report_detail::theme().titleMedium, 600);
    titleStyle.size = kTitleSize;
    m_title = report_detail::textLabel(title, titleStyle, colors::kText, m_bar, kTitleKey);
    m_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(m_title, 1);
    frame->addWidget(m_bar);

    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The gradient behind shows through.
    m_scroll->setAutoFillBackground(false);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    setThinScrollBar(m_scroll);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 8, 20, 24);
    auto* centre = new QHBoxLayout;
    // Whatever parent the body came with, it now belongs to the column and is deleted with the
    // frame.
    m_body->setParent(content);
    m_body->setMaximumWidth(kMostContentWidth);
    centre->addStretch(1);
    // A weight of 1000 against 1 and 1 gives the body nearly all the width until its maximum stops
    // it; the stretches then share the rest. With 960 px available the body takes 620 and 170 stay
    // free on either side.
    centre->addWidget(m_body, 1000);
    centre->addStretch(1);
    column->addLayout(centre);
    column->addStretch(1);
    m_scroll->setWidget(content);
    // Set after `setWidget`, which turns the filling on: an opaque column would hide the gradient.
    content->setAutoFillBackground(false);
    frame->addWidget(m_scroll, 1);

    // Without an environment no changes are followed and fitBar() uses a scale of 1.
    if (m_environment) {
        connect(m_environment.get(), &ViewEnvironment::settingsChanged, this, [this] { fitBar(); });
    }
    // Has to come after the title is made: fitBar() reads m_title, which the initializer list
    // leaves null.
    fitBar();
}

HomeDetailFrame::~HomeDetailFrame() = default;

int HomeDetailFrame::barHeight(double textScale) {
    // A scale of 1.3 gives 23.4 and the low bar, 1.4 gives 25.2 and the tall one; exactly 24 still
    // counts as low.
    return kTitleSize * textScale > kTallTitle ? kTallBar : kBar;
}

void HomeDetailFrame::fitBar() {
    m_bar->setFixedHeight(barHeight(m_environment ? m_environment->textScale() : 1.0));
    // At most two lines of the title.
    m_title->setMaximumHeight(2 * m_title->fontMetrics().lineSpacing());
}

void HomeDetailFrame::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), colors::homeBackground(rect()));
}

}  // namespace quil
