/* The shared core is vasklib whole; this unit only gives the target a source. */
#include "vaskc.h"
