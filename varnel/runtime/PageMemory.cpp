#include "varnel/runtime/PageMemory.h"

#include <charconv>

namespace varnel {
namespace detail {

bool HugePagesPayAtReportingOrder(std::string_view order, int64_t pageSize) noexcept {
  while (!order.empty() && (order.back() == '\n' || order.back() == ' ')) order.remove_suffix(1);
  // Digits alone: -1 printed as unsigned, no device, is far above any order below.
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(order.data(), order.data() + order.size(), value);
  if (order.empty() || error != std::errc() || end != order.data() + order.size()) return true;
  int64_t hugeOrder = 0;
  while (pageSize > 0 && (pageSize << hugeOrder) < kHugePageSize) ++hugeOrder;
  return value > static_cast<uint64_t>(hugeOrder);
}

}  // namespace detail
}  // namespace varnel
