// One include, as a source of the library under test would write it. The
// build of this file shows whether that library may use the header's layer.
#include HART_PROBE_HEADER
