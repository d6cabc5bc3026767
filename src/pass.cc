#include "pass.h"
