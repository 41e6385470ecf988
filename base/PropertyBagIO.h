// The property bag's key list, in the order hosts have always stored it, and reading and
// writing the property fields through it.
#pragma once

#include <QVariant>
#include <string>
#include <variant>
#include <vector>

#include "base/ControlProperties.h"
#include "base/PropertyBag.h"

namespace tessivo {

using FieldRef = std::variant<int16_t*, int32_t*, bool*, std::string*>;

struct BagKey {
  std::string name;
  QVariant default_value;
  FieldRef (*field)(PropertyFields&, int index);
  int index;  // channel number or script slot for the shared accessors
};

// Every key in bag order.
const std::vector<BagKey>& property_bag_keys();

void read_property_bag(PropertyBag& bag, PropertyFields& fields);
void write_property_bag(PropertyBag& bag, const PropertyFields& fields);

}  // namespace tessivo
