#pragma once

#include <functional>
#include <string>
#include <vector>

namespace varnel {

enum class TOperation { opInsert, opRemove };

// The plain component of the class library: an owner (a back-reference only; ownership is whoever
// holds the std::unique_ptr), a name, and destruction notices. A component that registers with
// FreeNotification on another is told through Notification(other, opRemove) when the other dies,
// and unregisters in its own destructor. Components are identities: no copy, no move.
class TComponent {
 public:
  explicit TComponent(TComponent* AOwner = nullptr) : Owner_(AOwner) {}
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  virtual ~TComponent();

  TComponent* Owner() const noexcept { return Owner_; }
  const std::string& Name() const noexcept { return Name_; }
  void SetName(std::string name) { Name_ = std::move(name); }

  // True while the component is being filled from a stored form; setters that check their
  // arguments let such values through.
  bool Loading() const noexcept { return Loading_; }
  void SetLoading(bool loading) noexcept { Loading_ = loading; }

  // Asks to be told (through Notification) when `component` is destroyed.
  void FreeNotification(TComponent* component);
  // Withdraws that request.
  void RemoveFreeNotification(TComponent* component) noexcept;

 protected:
  // Called on each subscriber while `component` is being destroyed.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  TComponent* Owner_;
  std::string Name_;
  bool Loading_ = false;
  // Those told when this one dies, and those this one asked to be told about.
  std::vector<TComponent*> Subscribers_;
  std::vector<TComponent*> Observed_;
};

// An event with nothing but its sender.
using TNotifyEvent = std::function<void(TComponent& Sender)>;

}  // namespace varnel
