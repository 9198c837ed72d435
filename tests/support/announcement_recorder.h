#pragma once

#include "app/core/view/accessibility.h"

#include <QPointer>
#include <QWidget>

#include <vector>

namespace quil::test {

// Records what views announce to assistive technologies while it lives.
class AnnouncementRecorder {
public:
    AnnouncementRecorder() {
        setAnnouncementObserver([this](QWidget* widget) { announced.emplace_back(widget); });
    }
    ~AnnouncementRecorder() { setAnnouncementObserver({}); }
    AnnouncementRecorder(const AnnouncementRecorder&) = delete;
    AnnouncementRecorder& operator=(const AnnouncementRecorder&) = delete;

    int countOf(const QWidget* widget) const {
        int count = 0;
        for (const auto& entry : announced) {
            count += entry == widget ? 1 : 0;
        }
        return count;
    }

    std::vector<QPointer<QWidget>> announced;
};

}  // namespace quil::test
