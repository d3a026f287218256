#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "varnel/runtime/Component.h"

namespace varnel {

enum class TWorkMode : int32_t { wkReading = 0, wkWriting = 1 };

enum class TIdStatus : int32_t {
  stResolving = 0,
  stConnecting = 1,
  stConnected = 2,
  stDisconnecting = 3,
  stDisconnected = 4,
  stText = 5,
};

class TIdComponent;

using TIdStatusEvent = std::function<void(TIdComponent& axSender, TIdStatus axStatus,
                                          const std::string& asStatusText)>;
using TWorkEvent =
    std::function<void(TIdComponent& Sender, TWorkMode AWorkMode, int32_t AWorkCount)>;
using TWorkBeginEvent =
    std::function<void(TIdComponent& Sender, TWorkMode AWorkMode, int32_t AWorkCountMax)>;
using TWorkEndEvent = std::function<void(TIdComponent& Sender, TWorkMode AWorkMode)>;

// The plain component every network class derives from.
class TIdBaseComponent : public TComponent {
 public:
  using TComponent::TComponent;
};

// A network component: it keeps the socket service object alive while it exists, and reports its
// state (OnStatus) and the progress of its work spans (OnWorkBegin, OnWork, OnWorkEnd).
//
// Work spans nest per mode: only the outermost span fires OnWorkBegin and OnWorkEnd, and OnWork
// carries the running total across the nested spans. Events run synchronously on the caller's
// thread; a handler's exception goes out of the operation that fired it.
class TIdComponent : public TIdBaseComponent {
 public:
  explicit TIdComponent(TComponent* AOwner = nullptr);
  ~TIdComponent() override;

  const TIdStatusEvent& OnStatus() const noexcept { return OnStatus_; }
  void SetOnStatus(TIdStatusEvent handler) { OnStatus_ = std::move(handler); }
  const TWorkEvent& OnWork() const noexcept { return OnWork_; }
  void SetOnWork(TWorkEvent handler) { OnWork_ = std::move(handler); }
  const TWorkBeginEvent& OnWorkBegin() const noexcept { return OnWorkBegin_; }
  void SetOnWorkBegin(TWorkBeginEvent handler) { OnWorkBegin_ = std::move(handler); }
  const TWorkEndEvent& OnWorkEnd() const noexcept { return OnWorkEnd_; }
  void SetOnWorkEnd(TWorkEndEvent handler) { OnWorkEnd_ = std::move(handler); }

  virtual void ReportWorkBegin(TWorkMode mode, int32_t max);
  // Adds count to the open span of `mode` and fires OnWork with the running total (a count of 0
  // still fires it). Outside an open span nothing happens.
  virtual void ReportWork(TWorkMode mode, int64_t count);
  virtual void ReportWorkEnd(TWorkMode mode);
  // Runs `work` inside a span of `mode`: ReportWorkBegin(mode, max) before it, ReportWorkEnd(mode)
  // after it, and also when it raises, the exception then passing on. The end fires here rather
  // than from a destructor, since a handler may raise and must not do so during unwinding.
  template <class Work>
  void WithinWorkSpan(TWorkMode mode, int32_t max, Work&& work) {
    ReportWorkBegin(mode, max);
    try {
      work();
    } catch (...) {
      ReportWorkEnd(mode);
      throw;
    }
    ReportWorkEnd(mode);
  }

  // Fires OnStatus with the status text, its "%s" filled with `argument`. The text is built only
  // when a handler is set.
  void ReportStatus(TIdStatus status, const std::string& argument = {});

 private:
  struct WorkState {
    int64_t Position = 0;
    int32_t Max = 0;
    int32_t Level = 0;
  };

  TIdStatusEvent OnStatus_;
  TWorkEvent OnWork_;
  TWorkBeginEvent OnWorkBegin_;
  TWorkEndEvent OnWorkEnd_;
  std::array<WorkState, 2> Work_{};
};

}  // namespace varnel
