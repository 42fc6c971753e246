// Order-parameter styles: the element that carries an order's parameters in
// the upload and download initialisation requests is named after the order
// type's style, "%sOrderParams": StandardOrderParams for most order types,
// GenericOrderParams, or the order type's own element (FULOrderParams...).
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::ebics {

struct OrderParamsStyle {
  const char* order_type;
  const char* style;
};

// The order types whose client methods use an element of their own, each
// mapped to itself, in the order of those methods: FUL, FDL, HVU, HVD, HVZ,
// HVT, HVE, HVS. The client's style table starts as exactly these entries.
KESTRUM_API std::span<const OrderParamsStyle> distinct_order_params();

// The style of an order type in that table (exact, case-sensitive match),
// "Standard" for every other order type.
KESTRUM_API std::string order_params_style(std::string_view order_type);

// "StandardOrderParams", "GenericOrderParams", "FULOrderParams"...
inline std::string order_params_element(std::string_view style) { return std::string(style) + "OrderParams"; }

}  // namespace kestrum::ebics
