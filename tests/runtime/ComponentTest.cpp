/*
 * Checks how TComponent tells subscribers that a component they observe is being destroyed, and
 * that an owner is a mere reference. TWatcher subscribes through SetWatched and writes the notices
 * it receives to a log shared by the watchers of a test. The tests destroy watchers and observed
 * components in different orders and compare the whole log, so a missing, repeated or unexpected
 * notice fails. The log is declared first in each test because the watchers hold a reference to it
 * and must die before it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varnel/runtime/Component.h"

namespace varnel {
namespace {

using TLog = std::vector<std::string>;

// Watches one other component the way a connection watches its intercept: it clears its
// reference when told that the other dies, and unsubscribes in its own destructor otherwise.
class TWatcher : public TComponent {
 public:
  TWatcher(std::string name, TLog& log) : Log_(log) { SetName(std::move(name)); }
  // Runs before the base destructor, so the subscription is withdrawn while this object is still a
  // complete TWatcher.
  ~TWatcher() override { SetWatched(nullptr); }

  TComponent* Watched() const noexcept { return Watched_; }
  // Leaves the old component before joining the new one, so there is at most one subscription made
  // this way. Null is allowed and means watching nothing.
  void SetWatched(TComponent* component) {
    if (Watched_ != nullptr) RemoveFreeNotification(Watched_);
    Watched_ = component;
    if (Watched_ != nullptr) FreeNotification(Watched_);
  }

 protected:
  // The dying component's own destructor body has already run, since the notice comes from its
  // base destructor. Its TComponent part, such as the name, is still usable here, but nothing of a
  // derived class is.
  void Notification(TComponent* component, TOperation operation) override {
    Log_.push_back(Name() + (operation == TOperation::opRemove ? " lost " : " got ") +
                   component->Name());
    // Withdrawing from the dying component, from inside its notice, must be harmless.
    if (component == Watched_) SetWatched(nullptr);
  }

 private:
  TLog& Log_;
  // Not owned; null while nothing is watched.
  TComponent* Watched_ = nullptr;
};

TEST(ComponentFreeNotification, TellsEverySubscriberOnceWhenTheObservedDies) {
  TLog log;
  auto observed = std::make_unique<TWatcher>("X", log);
  TWatcher a("A", log);
  TWatcher b("B", log);
  TWatcher c("C", log);
  a.SetWatched(observed.get());
  // A second subscription to the same component, which must still yield a single "A lost X".
  a.FreeNotification(observed.get());
  b.SetWatched(observed.get());
  c.SetWatched(observed.get());
  c.SetWatched(nullptr);
  // Subscribing to oneself or to null must leave no trace: the expected log has no "X lost X".
  observed->FreeNotification(observed.get());
  observed->FreeNotification(nullptr);
  observed.reset();
  EXPECT_EQ(log, (TLog{"A lost X", "B lost X"}));
  EXPECT_EQ(a.Watched(), nullptr);
  EXPECT_EQ(b.Watched(), nullptr);
}

TEST(ComponentFreeNotification, EitherDestructionOrderIsSafe) {
  struct Case {
    bool observedFirst;
    bool unsubscribeExplicitly;
    TLog expected;
  };
  const Case cases[] = {
      {true, true, {"W lost X"}},
      {true, false, {"W lost X"}},
      {false, true, {}},
      // The base destructor withdraws a subscription that its owner left in place.
      {false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.observedFirst ? "observed first" : "watcher first")
                                    << (c.unsubscribeExplicitly ? "" : ", plain subscription"));
    TLog log;
    auto observed = std::make_unique<TWatcher>("X", log);
    auto watcher = std::make_unique<TWatcher>("W", log);
    if (c.unsubscribeExplicitly) {
      watcher->SetWatched(observed.get());
    } else {
      // Bypasses SetWatched, so Watched_ stays null and the watcher's own destructor withdraws
      // nothing. If the base destructor did not do it, destroying the observed component
      // afterwards would notify a dead object.
      watcher->FreeNotification(observed.get());
    }
    if (c.observedFirst) {
      observed.reset();
      watcher.reset();
    } else {
      watcher.reset();
      observed.reset();
    }
    EXPECT_EQ(log, c.expected);
  }
}

// When "1" dies first, its destructor ends its own subscription to "2", then "2" is told and
// clears its reference. Nobody is left to tell when "2" dies, hence a single entry, "2 lost 1".
TEST(ComponentFreeNotification, MutualWatchersDieInEitherOrder) {
  for (const bool firstDiesFirst : {true, false}) {
    SCOPED_TRACE(firstDiesFirst);
    TLog log;
    auto first = std::make_unique<TWatcher>("1", log);
    auto second = std::make_unique<TWatcher>("2", log);
    first->SetWatched(second.get());
    second->SetWatched(first.get());
    if (firstDiesFirst) {
      first.reset();
      EXPECT_EQ(second->Watched(), nullptr);
      second.reset();
    } else {
      second.reset();
      EXPECT_EQ(first->Watched(), nullptr);
      first.reset();
    }
    EXPECT_EQ(log, (TLog{firstDiesFirst ? "2 lost 1" : "1 lost 2"}));
  }
}

// The owned component is a local that its scope destroys, and the owner outlives it. A component
// made without an owner reports null.
TEST(ComponentOwner, IsABackReferenceOnly) {
  TLog log;
  TComponent owner;
  {
    TComponent owned(&owner);
    EXPECT_EQ(owned.Owner(), &owner);
  }
  EXPECT_EQ(owner.Owner(), nullptr);
}

}  // namespace
}  // namespace varnel
