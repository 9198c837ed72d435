#pragma once

class QWidget;

namespace quil {

// Keeps `widget` (a painted layer, a decoration) out of what assistive technologies read: its
// accessible interface reports it invisible and nameless. Call it before anything asked for the
// widget's accessible interface.
void hideFromAccessibility(QWidget* widget);
bool isHiddenFromAccessibility(const QWidget* widget);

}  // namespace quil
