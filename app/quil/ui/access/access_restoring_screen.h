#pragma once

#include <QWidget>

#include <memory>

namespace quil {

class ViewEnvironment;

// What the access gate shows while the access record is being read: a small spinner in the
// middle of the dark page ("access-restoring").
class AccessRestoringScreen final : public QWidget {
    Q_OBJECT
public:
    static constexpr auto kKey = "access-restoring";

    explicit AccessRestoringScreen(std::shared_ptr<ViewEnvironment> environment, QWidget* parent = nullptr);
};

}  // namespace quil
