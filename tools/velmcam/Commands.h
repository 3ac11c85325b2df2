#pragma once

#include <span>
#include <string_view>

// Each velmcam subcommand takes the arguments after its name and returns the exit status.
using CommandArguments = std::span<const std::string_view>;

int runPlaceholderCommand(CommandArguments arguments);
int runProbeCommand(CommandArguments arguments);
int runDemoCommand(CommandArguments arguments);
int runFeedCommand(CommandArguments arguments);
int runRecordCommand(CommandArguments arguments);
int runFootprintCommand(CommandArguments arguments);
