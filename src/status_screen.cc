#include "status_screen.h"
