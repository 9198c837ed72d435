/*
 * Tests cells whose value is a shared ChangeNotifier that changes in place. A call to select must
 * rebuild the cells that watch the holder and reach its listeners while the holder stays the same
 * object; a change of sourceProvider must replace the holder and dispose the old one. The serial
 * taken from g_made tells these two cases apart. A FakeClock serves as the containers' scheduler.
 */
#include "app/core/container/change_notifier_provider.h"

#include "app/core/container/notifier_provider.h"
#include "app/core/container/provider.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace quil {
namespace {

// The serial says which run of the factory made this holder, so a replaced holder can be told from
// one that merely notified.
class Selection : public ChangeNotifier {
public:
    explicit Selection(int serial) : serial(serial) {}
    // Notifies even if id is already selected; the first test depends on that.
    void select(int id) {
        selected = id;
        notifyListeners();
    }

    const int serial;
    int selected = 0;
};

class Source : public Notifier<int> {
public:
    int build(CellRef) override { return 1; }
    // The state differs after every call, so selectionProvider, which watches this cell, has to be
    // rebuilt.
    void bump() { setState(state() + 1); }
};
const NotifierProvider<Source> sourceProvider{"sourceProvider"};

// Shared by the whole test program, so SetUp puts it back to 0 and the first holder of a test has
// serial 1.
int g_made = 0;

const ChangeNotifierProvider<Selection> selectionProvider{"selectionProvider", [](CellRef ref) {
                                                              // The value is not used; the watch is there so that
                                                              // a bump rebuilds this cell.
                                                              ref.watch(sourceProvider);
                                                              return std::make_shared<Selection>(++g_made);
                                                          }};

const Provider<QString> labelProvider{"labelProvider", [](CellRef ref) {
                                          return QStringLiteral("selected %1").arg(ref.watch(selectionProvider)->selected);
                                      }};

// With autoDispose the cell goes once its listener has left, while a pointer kept by the test can
// live on. Serial 0 leaves g_made alone.
const ChangeNotifierProvider<Selection> passingProvider{
    "passingProvider", [](CellRef) { return std::make_shared<Selection>(0); }, CellLifetime::autoDispose};

class ChangeNotifierProviderTest : public ::testing::Test {
protected:
    void SetUp() override { g_made = 0; }
    test::FakeClock clock;
};

TEST_F(ChangeNotifierProviderTest, EveryNotificationRebuildsWatchersAndReachesListeners) {
    Container container({.scheduler = &clock});
    std::vector<std::pair<const Selection*, int>> heard;
    auto sub = container.listen(selectionProvider,
                                [&](const std::shared_ptr<Selection>* previous, const std::shared_ptr<Selection>& next) {
                                    // The holder changes in place, so previous and next are the
                                    // same pointer and comparing them could not reveal a change.
                                    ASSERT_NE(previous, nullptr);
                                    EXPECT_EQ(previous->get(), next.get());
                                    heard.emplace_back(next.get(), next->selected);
                                });
    EXPECT_EQ(container.read(labelProvider), "selected 0");

    auto selection = container.read(selectionProvider);
    selection->select(4);
    selection->select(4);  // a holder's notification is a change even when nothing compares unequal

    EXPECT_EQ(container.read(labelProvider), "selected 4");
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], std::make_pair(static_cast<const Selection*>(selection.get()), 4));
    // Two notifications rebuilt the label but did not run the holder's own factory again.
    EXPECT_EQ(g_made, 1);
}

TEST_F(ChangeNotifierProviderTest, ARebuildDisposesTheOldHolderAndMakesANewOne) {
    auto container = std::make_unique<Container>(ContainerOptions{.scheduler = &clock});
    auto first = container->read(selectionProvider);
    int heard = 0;
    auto sub = container->listen(selectionProvider, [&](const auto*, const auto&) { ++heard; });

    container->notifier(sourceProvider)->bump();
    // The read must give the holder made after the bump, and the listener hears of that
    // replacement once.
    auto second = container->read(selectionProvider);
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->isDisposed());
    EXPECT_EQ(second->serial, 2);
    EXPECT_EQ(heard, 1);

    // The old holder's late work is silent; the new one is heard.
    first->select(9);
    second->select(3);
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(container->read(labelProvider), "selected 3");

    // The container goes while sub is still held, so the subscription has to end properly without
    // it.
    container.reset();
    EXPECT_TRUE(second->isDisposed());
}

TEST_F(ChangeNotifierProviderTest, AHolderOutlivingItsCellNotifiesHarmlessly) {
    Container container({.scheduler = &clock});
    std::shared_ptr<Selection> kept;
    {
        auto sub = container.listen(passingProvider, [](const auto*, const auto&) {});
        kept = container.read(passingProvider);
    }
    // The subscription ended with the block above; turning the event loop lets the disposal happen
    // before it is checked.
    QCoreApplication::processEvents();
    EXPECT_FALSE(container.exists(passingProvider));
    EXPECT_TRUE(kept->isDisposed());
    // A disposed holder still takes the new value, and its notification has nobody left to reach.
    kept->select(1);
    EXPECT_EQ(kept->selected, 1);
}

}  // namespace
}  // namespace quil
