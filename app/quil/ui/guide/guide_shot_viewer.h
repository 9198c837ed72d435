#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

namespace quil {

class ZoomPanView;

// The full-screen page a guide screenshot opens: a bar with the chapter's title and a close
// button over the picture in a zoom-and-pan view. Pushed over the guide on its navigator.
class GuideShotViewer final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kRouteName = "/guide/shot";

    GuideShotViewer(const QString& title, QPixmap picture, QWidget* parent = nullptr);

    ZoomPanView* view() const { return m_view; }

private:
    ZoomPanView* m_view;
};

}  // namespace quil
