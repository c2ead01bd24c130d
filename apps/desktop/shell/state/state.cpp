#include "apps/desktop/shell/state/cell.h"
#include "apps/desktop/shell/state/proxy_state.h"
