#pragma once
// Number conversions shared by the text reader and the value-tree readers.

namespace kelm_core::json {

// Rounds to single precision; beyond its range an infinity of the same sign
// (a plain cast of such a value is undefined).
float to_f32(double d);

}  // namespace kelm_core::json
