#pragma once

#include <QString>
#include <QWidget>

namespace quil {

// The "Что нового" page over the update page: the version's heading and one row per item of the
// release notes, each led by a grey dash in a column of its own. The back button pops it.
class UpdateReleaseNotesPage final : public QWidget {
    Q_OBJECT
public:
    UpdateReleaseNotesPage(const QString& version, const QString& notes, QWidget* parent = nullptr);
};

}  // namespace quil
