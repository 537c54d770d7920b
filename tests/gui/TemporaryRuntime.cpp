// Linked into every GUI test executable: the whole process, and every application it starts,
// sees a temporary runtime folder from before main until after the last window is gone.
#include "support/RuntimeDir.h"

namespace {
const sonnetrix::test::TemporaryRuntimeDir runtime;
}
