// Link specifier as the result tables read it: the discovery module owns the record.
#pragma once

#include "discover.h"
