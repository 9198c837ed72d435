#pragma once

#include <functional>

class QWidget;

namespace quil {

// Keeps `widget` (a painted layer, a decoration) out of what assistive technologies read: its
// accessible interface reports it invisible and nameless. Call it before anything asked for the
// widget's accessible interface.
void hideFromAccessibility(QWidget* widget);
bool isHiddenFromAccessibility(const QWidget* widget);

// Asks assistive technologies to read `widget` out now (its accessible name), as an alert.
void announce(QWidget* widget);
// Hears every announcement before it goes out (one observer; an empty one removes it): tests see
// them here, since Qt drops accessibility events while no screen reader's bridge is active.
void setAnnouncementObserver(std::function<void(QWidget*)> observer);

}  // namespace quil
