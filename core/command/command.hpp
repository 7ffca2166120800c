// The command module's contract: the shell command model, the parser that builds it,
// command analysis, and quoting and splicing.
#pragma once

#include "core/command/analysis.hpp"
#include "core/command/model.hpp"
#include "core/command/parser.hpp"
#include "core/command/quote.hpp"
