// The command module's contract: the shell command model, the parser that builds it,
// command and line analysis, and quoting and splicing.
#pragma once

#include "core/command/analysis.hpp"
#include "core/command/line_query.hpp"
#include "core/command/model.hpp"
#include "core/command/parser.hpp"
#include "core/command/quote.hpp"
