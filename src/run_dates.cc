#include "run_dates.h"
