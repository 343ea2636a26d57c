#include "support/tvn_test.h"
