#include "varnel/connection/IdComponent.h"

#include <algorithm>
#include <limits>

#include "varnel/net/IdStack.h"

namespace varnel {
namespace {

constexpr const char* kStatusTexts[] = {
    "Resolving hostname %s.", "Connecting to %s.", "Connected.",
    "Disconnecting from %s.", "Not connected.",    "%s",
};

std::string FormatStatus(const char* format, const std::string& argument) {
  std::string text = format;
  const size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

}  // namespace

TIdComponent::TIdComponent(TComponent* AOwner) : TIdBaseComponent(AOwner) { TIdStack::IncUsage(); }

TIdComponent::~TIdComponent() { TIdStack::DecUsage(); }

void TIdComponent::ReportWorkBegin(TWorkMode mode, int32_t max) {
  WorkState& state = Work_[static_cast<size_t>(mode)];
  if (++state.Level == 1) {
    state.Max = max;
    state.Position = 0;
    if (OnWorkBegin_) OnWorkBegin_(*this, mode, max);
  }
}

void TIdComponent::ReportWork(TWorkMode mode, int64_t count) {
  WorkState& state = Work_[static_cast<size_t>(mode)];
  if (state.Level < 1) return;
  state.Position += count;
  // The event counts in 32 bits; a span past 2 GiB reports the largest count rather than a
  // total that has wrapped around to a negative one.
  if (OnWork_) {
    const int64_t shown = std::min<int64_t>(state.Position, std::numeric_limits<int32_t>::max());
    OnWork_(*this, mode, static_cast<int32_t>(shown));
  }
}

void TIdComponent::ReportWorkEnd(TWorkMode mode) {
  WorkState& state = Work_[static_cast<size_t>(mode)];
  // The level drops before the handler runs, so a handler that raises leaves the spans balanced.
  const bool outermost = state.Level == 1;
  --state.Level;
  if (outermost && OnWorkEnd_) OnWorkEnd_(*this, mode);
}

void TIdComponent::ReportStatus(TIdStatus status, const std::string& argument) {
  if (!OnStatus_) return;
  OnStatus_(*this, status, FormatStatus(kStatusTexts[static_cast<size_t>(status)], argument));
}

}  // namespace varnel
