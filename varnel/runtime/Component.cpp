#include "varnel/runtime/Component.h"

#include <algorithm>

namespace varnel {
namespace {

void Erase(std::vector<TComponent*>& list, TComponent* component) noexcept {
  list.erase(std::remove(list.begin(), list.end(), component), list.end());
}

}  // namespace

TComponent::~TComponent() {
  // Tell every subscriber, then stop observing others.
  // One at a time from the list itself, in the order they subscribed: a subscriber's Notification
  // may destroy another subscriber, which then takes itself off the list in its own destructor.
  while (!Subscribers_.empty()) {
    TComponent* subscriber = Subscribers_.front();
    Subscribers_.erase(Subscribers_.begin());
    Erase(subscriber->Observed_, this);
    subscriber->Notification(this, TOperation::opRemove);
  }
  for (TComponent* observed : Observed_) Erase(observed->Subscribers_, this);
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  if (std::find(component->Subscribers_.begin(), component->Subscribers_.end(), this) ==
      component->Subscribers_.end()) {
    component->Subscribers_.push_back(this);
    Observed_.push_back(component);
  }
}

void TComponent::RemoveFreeNotification(TComponent* component) noexcept {
  if (component == nullptr) return;
  Erase(component->Subscribers_, this);
  Erase(Observed_, component);
}

void TComponent::Notification(TComponent* /*component*/, TOperation /*operation*/) {}

}  // namespace varnel
