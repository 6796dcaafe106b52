// The program without its team bound: every team goes to the runtime, so
// that a test can see what the runtime does with a team the bound refuses.

#include "team_bound.hpp"

bool team_can_form(char const*) {
    return true;
}
