#include "app/core/app_state.h"
