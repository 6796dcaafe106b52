// The program without its team bound: every team goes to the runtime alone,
// so that a test can see what the runtime does without it.

#include "team_bound.hpp"

void watch_team_forming(char const*, char**) {}
void team_forming_begins() {}
void team_formed() {}
