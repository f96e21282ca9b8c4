#include "runtime_files.h"
