#pragma once

#include <ctime>
#include <string>

#include "record.h"

// The record for a person.
namespace vmtools::status {

// A short summary, one line per part, no line wider than 80 columns: the agent, the first-boot
// script, the host link, the metadata service, the shares and the disk. Times are told relative
// to `now`; with `colour`, states are coloured with ANSI codes. Texts that came from the host
// are shown quoted and escaped when they hold anything a terminal would act on.
[[gnu::cold]] std::string Summary(const Record& record, std::time_t now, bool colour);

}  // namespace vmtools::status
