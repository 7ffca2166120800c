// The shell module's contract: the shell command model, the parser that builds it,
// command and line analysis, and quoting and splicing.
#pragma once

#include "core/shell/analysis.hpp"
#include "core/shell/line_query.hpp"
#include "core/shell/model.hpp"
#include "core/shell/parser.hpp"
#include "core/shell/quote.hpp"
