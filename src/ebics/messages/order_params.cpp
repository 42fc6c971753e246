/*
 * Maps order types to their order-parameter style through a fixed table.
 */
#include "ebics/messages/order_params.hpp"

namespace kestrum::ebics {

std::span<const OrderParamsStyle> distinct_order_params() {
  static constexpr OrderParamsStyle table[] = {
      {"FUL", "FUL"}, {"FDL", "FDL"}, {"HVU", "HVU"}, {"HVD", "HVD"},
      {"HVZ", "HVZ"}, {"HVT", "HVT"}, {"HVE", "HVE"}, {"HVS", "HVS"},
  };
  return table;
}

std::string order_params_style(std::string_view order_type) {
  // A linear scan with exact comparison: "FUL" gives "FUL", while "ful" or "C53" give "Standard".
  for (const auto& entry : distinct_order_params())
    if (order_type == entry.order_type) return entry.style;
  return "Standard";
}

}  // namespace kestrum::ebics
