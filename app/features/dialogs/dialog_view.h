#pragma once

#include <QVariant>
#include <QWidget>

#include <functional>

namespace quil {

// A dialog shown on the root navigator. It closes itself with `finish`; an invalid QVariant means
// "no result" (also what a tap outside it gives).
class DialogView : public QWidget {
    Q_OBJECT
public:
    using Closer = std::function<void(QVariant result)>;

    explicit DialogView(QWidget* parent = nullptr);

    // Set by the navigator that shows the dialog; called once, by the first `finish`.
    void setCloser(Closer closer) { m_closer = std::move(closer); }
    void finish(QVariant result = {});

private:
    Closer m_closer;
};

}  // namespace quil
