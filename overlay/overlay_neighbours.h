// What the overlay loader uses of other subsystems whose own headers do not declare it yet. Each
// line names its owner; once an owner's own header exists it declares the same name.
#pragma once

// GTE precision: the side-effect sandbox around a shadow replay (0 when already inside), and the
// close of an open speculative section when a replay escapes.
#include "coproc/gte_precision.h"
