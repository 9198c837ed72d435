/*
 * Checks that a widget marked as hidden from assistive technologies is reported as invisible and
 * nameless, while its parent keeps its state and name. The answers are read through QAccessible,
 * the interface that such technologies are served from.
 */
#include "app/core/view/accessibility.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QWidget>

namespace quil {
namespace {

TEST(AccessibilityTest, AHiddenLayerIsInvisibleAndNamelessToAssistiveTechnologies) {
    QWidget parent;
    parent.setAccessibleName(QStringLiteral("01:02:05"));
    auto* layer = new QWidget(&parent);
    hideFromAccessibility(layer);
    // The name is set after hiding, so the empty name below cannot simply come from a widget that
    // never had one.
    layer->setAccessibleName(QStringLiteral("drawing"));
    parent.show();
    EXPECT_TRUE(isHiddenFromAccessibility(layer));
    EXPECT_FALSE(isHiddenFromAccessibility(&parent));

    QAccessibleInterface* hidden = QAccessible::queryAccessibleInterface(layer);
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(hidden->state().invisible);
    EXPECT_TRUE(hidden->text(QAccessible::Name).isEmpty());
    QAccessibleInterface* shown = QAccessible::queryAccessibleInterface(&parent);
    ASSERT_NE(shown, nullptr);
    EXPECT_FALSE(shown->state().invisible);
    EXPECT_EQ(shown->text(QAccessible::Name), QStringLiteral("01:02:05"));
}

}  // namespace
}  // namespace quil
