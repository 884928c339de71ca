// JSON numbers of 32-bit floats: written in their shortest form that reads back to the same
// 32-bit value (not the longer text of the widened double); non-finite values become null.
#pragma once

#include <charconv>
#include <cmath>

#include "support/json.h"

namespace sarvo {

inline Json float32_json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The shortest text of the float, read back as a double: the JSON writer prints that same text.
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
  double widened = value;
  if (ec == std::errc()) std::from_chars(text, end, widened);
  return Json(widened);
}

}  // namespace sarvo
