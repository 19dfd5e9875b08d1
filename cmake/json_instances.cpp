// The one place the JSON classes named in json_extern.hpp are compiled.
#include "json_extern.hpp"

#define KELM_JSON_INSTANCE(...) template __VA_ARGS__;
KELM_JSON_CLASSES(KELM_JSON_INSTANCE)
