#pragma once

#include <vector>

#include "metadata/metadata.h"

namespace vmmeta::metadata {

// Puts `items` in place of the whole store, as one swap: a concurrent query sees either the old
// items or the new ones, never a mixture. The intake is the only caller (and tests).
void ReplaceMetadata(std::vector<Item> items);

}  // namespace vmmeta::metadata
