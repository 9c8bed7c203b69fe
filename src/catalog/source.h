#pragma once
// Source folders: `Source` with `defaults`, `select`, `file`, `data` and `json` lives in records.h.
#include "catalog/records.h"
