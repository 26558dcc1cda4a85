#pragma once

// Every contract record of the commands: requests, results and rows of the core commands, and
// the records of the plugin package and catalog commands.

#include "ledger_commands/dto/diagnostic_row.h"
#include "ledger_commands/dto/market.h"
#include "ledger_commands/dto/plugin.h"
#include "ledger_commands/dto/requests.h"
#include "ledger_commands/dto/results.h"
