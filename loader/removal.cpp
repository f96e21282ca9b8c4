#include "removal.h"
