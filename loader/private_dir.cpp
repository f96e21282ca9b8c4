#include "private_dir.h"
