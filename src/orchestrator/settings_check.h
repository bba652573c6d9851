#pragma once
// The checks of a settings record the user sends: the fields the program
// maintains itself are taken from the current record, a few texts are
// normalised, and the rest is validated. Plain computations.

#include "config/settings.h"
#include "platform/result.h"

namespace hostdesk::orchestrator {

// Copies the ten fields the program maintains itself from `current`.
void keep_maintained_fields(config::Settings& incoming, const config::Settings& current);

// Normalises and validates; the record as it is to be saved, or the one
// message for the user.
Result<config::Settings> check_settings(config::Settings s);

}  // namespace hostdesk::orchestrator
